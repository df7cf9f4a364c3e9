/*
 * Passes libFuzzer's input to fuzz_unit_load and returns its result.
 */
#include "fuzz/application/world/unit_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tundra::fuzz_unit_load(data, size); }
