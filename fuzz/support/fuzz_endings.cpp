// Linked into every fuzzer: the endings of a run that pass by no call of fuzz::finding record a
// finding all the same.
#include <exception>
#include <stdexcept>

#include "fuzz/support/fuzz_support.h"

// Each sanitizer (address, undefined behaviour, leaks) ends its report with a summary line, given
// here before it ends the process: the summary is the finding, and is printed as the sanitizers
// print it when nobody takes it.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  fprintf(stderr, "%s\n", summary);
  tundra::fuzz::record_finding("a sanitizer ended the run", summary);
}

namespace {

// An exception no target caught ends the process through std::terminate.
[[noreturn]] void uncaught() {
  const char* what = "an exception of an unknown type";
  try {
    if (std::exception_ptr e = std::current_exception())
      std::rethrow_exception(e);
    what = "std::terminate without an exception";
  } catch (const std::exception& e) {
    tundra::fuzz::finding("an uncaught exception ended the run", e.what());
  } catch (...) {
  }
  tundra::fuzz::finding("an uncaught exception ended the run", what);
}

[[maybe_unused]] const std::terminate_handler g_previous_terminate = std::set_terminate(uncaught);

}  // namespace
