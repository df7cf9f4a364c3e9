/*
 * Passes each libFuzzer input straight to the stage blob target.
 */
#include "fuzz/platform/stage_blob/stage_blob_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_stage_blob_reader(data, size);
}
