/*
 * Hands each libFuzzer input to the shared compressed-stream target.
 */
#include "fuzz/foundation/io/io_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_compressed_input(data, size);
}
