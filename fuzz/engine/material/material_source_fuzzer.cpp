/*
 * Passes each libFuzzer input unchanged to the material source compile check.
 */
#include "fuzz/engine/material/material_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_material_source(data, size);
}
