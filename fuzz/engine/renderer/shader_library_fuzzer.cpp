/*
 * Passes each libFuzzer input unchanged to the stored shader library check.
 */
#include "fuzz/engine/renderer/shader_library_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_shader_library_reader(data, size);
}
