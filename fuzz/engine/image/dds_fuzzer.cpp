/*
 * Passes libFuzzer's input to fuzz_dds_reader and returns its result.
 */
#include "fuzz/engine/image/dds_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_dds_reader(data, size);
}
