/*
 * Hands each input to the asset compile target unchanged.
 */
#include "fuzz/application/world/asset_compile_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_asset_compile(data, size);
}
