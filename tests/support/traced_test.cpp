/*
 * Gives each test its own trace allocator, deleted only when nothing is outstanding.
 */
#include "tests/support/traced_test.h"

namespace tundra::test {

TracedTest::TracedTest() : _trace(new TraceAllocator("test", _system)) {}

TracedTest::~TracedTest() noexcept {
  if (_trace->allocations() == 0 && _trace->size() == 0)
    delete _trace;
}

// Runs before a derived fixture's members are destroyed, so blocks they still hold fail the test.
void TracedTest::TearDown() {
  EXPECT_EQ(_trace->allocations(), 0u) << "blocks not returned to the test allocator";
  EXPECT_EQ(_trace->size(), 0u) << "bytes not returned to the test allocator";
}

}  // namespace tundra::test
