/*
 * Runs each libFuzzer input as configuration text; over 256 KiB returns 0 unparsed.
 */
#include "fuzz/application/rendering/rendering_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_render_config(data, size);
}
