/*
 * Passes each libFuzzer input unchanged to the texture source compile check.
 */
#include "fuzz/engine/image/texture_descriptor_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_texture_descriptor(data, size);
}
