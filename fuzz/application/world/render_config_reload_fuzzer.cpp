// The render configuration's reload target, on a copy of the sample that the program compiles
// once per process, run by an Application that lives as long.
#include "foundation/error/error.h"
#include "fuzz/application/world/render_config_reload_fuzz_target.h"
#include "fuzz/support/fuzz_sample.h"

// The engine's heaps live on pages of its own page allocator, which the leak sanitizer does not
// scan: what they point to would be reported as lost. Leaks are the trace allocators' to find.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tundra::fuzz::set_up_headless();
  tundra::set_error_mode(tundra::fuzz::RETURNING_MODE);
  tundra::set_render_config_reload_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tundra::fuzz_render_config_reload(data, size);
}
