/*
 * Feeds libFuzzer inputs to the Lua debugger, split at line feeds into JSON messages.
 */
#include "fuzz/application/script/script_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_debugger_messages(data, size);
}
