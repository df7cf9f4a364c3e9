// The call-sequence target over the sample compiled by the program once per process.
#include "foundation/error/error.h"
#include "fuzz/application/script/call_sequence_fuzz_target.h"
#include "fuzz/support/fuzz_sample.h"

// The engine's heaps live on pages of its own page allocator, which the leak sanitizer does not
// scan: what they point to would be reported as lost. Leaks are the trace allocators' to find.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tundra::fuzz::set_up_headless();
  tundra::set_error_mode(tundra::ERROR_MODE_THROW);
  tundra::set_call_sequence_sample(
      tundra::fuzz::compile_sample("call_sequence_sample", BRAMBLE_PATH, SAMPLE_SOURCE_DIR), CALL_SEQUENCE_SCRIPT,
      LUA_API_REFERENCE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_call_sequence(data, size);
}
