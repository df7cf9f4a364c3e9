// The console-script target over the sample compiled by the program once per process.
#include "foundation/error/error.h"
#include "fuzz/application/console/console_commands_fuzz_target.h"
#include "fuzz/support/fuzz_sample.h"

// The engine's heaps live on pages of its own page allocator, which the leak sanitizer does not
// scan: what they point to would be reported as lost. Leaks are the trace allocators' to find.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tundra::fuzz::set_up_headless();
  // As the runtime: a fatal error is reported and the program goes on, here to be found.
  tundra::set_error_mode(tundra::fuzz::RETURNING_MODE);
  tundra::set_console_commands_sample(
      tundra::fuzz::compile_sample("console_script_sample", BRAMBLE_PATH, SAMPLE_SOURCE_DIR), SAMPLE_SOURCE_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_console_script(data, size);
}
