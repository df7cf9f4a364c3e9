/*
 * Hands each input to the load target unchanged, keeping no state itself.
 */
#include "fuzz/application/sound/wav_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tundra::fuzz_wav_load(data, size); }
