/*
 * Passes each libFuzzer input unchanged to the physics element compile check.
 */
#include "fuzz/engine/physics/physics_records_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_physics_compile(data, size);
}
