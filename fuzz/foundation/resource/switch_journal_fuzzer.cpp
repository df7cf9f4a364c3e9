/*
 * Passes each libFuzzer input straight to the switch journal target.
 */
#include "fuzz/foundation/resource/resource_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_switch_journal(data, size);
}
