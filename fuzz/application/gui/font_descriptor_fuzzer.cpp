/*
 * Passes each libFuzzer input unchanged to the font descriptor target.
 */
#include "fuzz/application/gui/font_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_font_descriptor(data, size);
}
