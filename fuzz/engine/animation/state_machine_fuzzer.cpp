/*
 * Passes libFuzzer's input to fuzz_state_machine and returns its result.
 */
#include "fuzz/engine/animation/animation_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_state_machine(data, size);
}
