/*
 * Hands each libFuzzer input unchanged to the compiled-particles load check.
 */
#include "fuzz/application/particle/particles_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_particle_load_check(data, size);
}
