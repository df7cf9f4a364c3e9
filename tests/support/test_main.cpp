#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "tests/support/private_network.h"
#ifdef TUNDRA_TEST_MEMORY_GLOBALS
#include "tests/support/memory_globals_environment.h"
#endif

int main(int argc, char** argv) {
  // Before any thread exists: a namespace applies to the thread that enters it.
  tundra::test::enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  tundra::set_error_mode(tundra::ERROR_MODE_THROW);
#ifdef TUNDRA_TEST_MEMORY_GLOBALS
  ::testing::AddGlobalTestEnvironment(new tundra::test::MemoryGlobalsEnvironment);
#endif
  return RUN_ALL_TESTS();
}
