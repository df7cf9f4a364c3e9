/*
 * Passes libFuzzer's input to fuzz_collada_reader and returns its result.
 */
#include "fuzz/engine/collada/collada_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_collada_reader(data, size);
}
