#include <gtest/gtest.h>

#include "foundation/error/error.h"
#ifdef TUNDRA_TEST_MEMORY_GLOBALS
#include "tests/support/memory_globals_environment.h"
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tundra::set_error_mode(tundra::ERROR_MODE_THROW);
#ifdef TUNDRA_TEST_MEMORY_GLOBALS
  ::testing::AddGlobalTestEnvironment(new tundra::test::MemoryGlobalsEnvironment);
#endif
  return RUN_ALL_TESTS();
}
