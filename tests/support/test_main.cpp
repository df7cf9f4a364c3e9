#include <gtest/gtest.h>

#include "foundation/error/error.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tundra::set_error_mode(tundra::ERROR_MODE_THROW);
  return RUN_ALL_TESTS();
}
