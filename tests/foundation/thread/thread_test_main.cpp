#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/memory_globals_environment.h"

namespace {

// The allocator set and the "thread" allocator exist once for the whole run, as in the program.
// At the end the "thread" allocator must have everything back.
class ThreadEnvironment : public tundra::test::MemoryGlobalsEnvironment {
public:
  void SetUp() override {
    MemoryGlobalsEnvironment::SetUp();
    tundra::create_thread_allocator();
  }
  void TearDown() override {
    EXPECT_EQ(tundra::thread_allocator()->allocations(), 0u);
    MemoryGlobalsEnvironment::TearDown();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tundra::set_error_mode(tundra::ERROR_MODE_THROW);
  ::testing::AddGlobalTestEnvironment(new ThreadEnvironment);
  return RUN_ALL_TESTS();
}
