#pragma once

#include "foundation/error/error.h"

namespace tundra::test {

// While it lives, fatal errors are reported and then return to the caller, as they do in the
// runtime once a debugger lets the break go on. Tests use it to check that code stays within its
// bounds after a report.
class ReturningErrors {
public:
  ReturningErrors() : _mode(error_mode()) { set_error_mode(RETURNING_MODE); }
  ~ReturningErrors() { set_error_mode(_mode); }
  ReturningErrors(const ReturningErrors&) = delete;
  ReturningErrors& operator=(const ReturningErrors&) = delete;

private:
  // A mode the reporter does not know: it reports and returns, without breaking.
  static constexpr i32 RETURNING_MODE = 100;
  i32 _mode;
};

}  // namespace tundra::test
