#include "application/script/script_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tundra {
namespace {

// Keeps names of the given length (a number, padded with 'x') under ids 1, 2, ... until the table
// refuses one; exits 0 when exactly `expected` were kept, the first is still served and no new
// one is. Run in a process of its own, so the table starts empty.
[[noreturn]] void fill_and_exit(u32 length, u32 expected) {
  u32 kept = 0;
  std::string first;
  for (u64 id = 1;; ++id) {
    std::string text = std::to_string(id);
    text.resize(length, 'x');
    if (!script_name(id, text.data(), u32(text.size())))
      break;
    if (id == 1)
      first = text;
    ++kept;
  }
  const char* again = script_name(1, first.data(), u32(first.size()));
  const bool served = again && first == again;
  const bool refused = script_name(~u64(0), "late", 4) == nullptr;
  fprintf(stderr, "kept %u\n", kept);
  std::exit(kept == expected && served && refused ? 0 : 1);
}

// The table keeps the first MAX_SCRIPT_NAMES names, or as many as MAX_SCRIPT_NAME_BYTES of text
// (each with its NUL) hold, whichever comes first; later names are refused and the kept ones stay.
TEST(ScriptNamesTest, TheTableKeepsNamesUpToItsCountOrItsBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_and_exit(15, MAX_SCRIPT_NAMES), ::testing::ExitedWithCode(0), "kept 16384\n");
  EXPECT_EXIT(fill_and_exit(1023, MAX_SCRIPT_NAME_BYTES / 1024), ::testing::ExitedWithCode(0), "kept 1024\n");
}

}  // namespace
}  // namespace tundra
