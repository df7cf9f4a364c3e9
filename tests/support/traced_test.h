#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra::test {

// A fixture whose allocator checks at teardown that everything came back. Tests allocate from
// `allocator`; a leak fails the test (and the leaked trace allocator is left alive, so its own
// leak report does not end the run).
class TracedTest : public ::testing::Test {
protected:
  TracedTest();
  ~TracedTest() noexcept override;
  void TearDown() override;

  SystemAllocator _system{nullptr};
  TraceAllocator* _trace;
  TraceAllocator& allocator = *_trace;
};

// The message of the fatal error that `statement` raises, or "no fatal error".
template <class F> std::string fatal_message(F&& statement) {
  try {
    statement();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no fatal error";
}

}  // namespace tundra::test

// Expects `statement` to raise a fatal error whose message is exactly `message`.
#define EXPECT_FATAL(statement, message) \
  EXPECT_EQ(::tundra::test::fatal_message([&] { statement; }), std::string(message))
