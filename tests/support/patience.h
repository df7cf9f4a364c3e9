#pragma once

#include "foundation/utility/types.h"

namespace tundra::test {

// How long a test waits for an event that is due (a program's answer or exit, a line in its log, a
// thread's result) before it fails. A sanitized program on two processors that other work keeps
// busy takes tens of seconds for what takes it one on an idle machine, so the bound is minutes;
// every wait ends as soon as its event comes, so the bound costs a passing test nothing. It stays
// below ctest's limit for a test, so that a wait that fails names what it waited for.
constexpr f64 PATIENCE_SECONDS = 300.0;

}  // namespace tundra::test
