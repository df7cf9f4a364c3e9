// A compile run killed at any step of its way (compiling, saving, making bundles, writing the
// names file) leaves data that the next complete run turns into exactly what a run that was never
// stopped leaves: the same data directory, bundles and names file, byte for byte.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

extern char** environ;

namespace tundra {
namespace {

using Files = std::map<std::string, std::string>;

// Runs the kill driver; its exit status, or minus the signal that ended it.
int run_driver(const std::string& source, const std::string& out, std::vector<std::string> kill = {}) {
  const std::string data = out + "/data", bundles = out + "/bundles";
  std::vector<const char*> argv = {KILL_DRIVER_PATH, source.c_str(), data.c_str(), bundles.c_str()};
  for (const std::string& k : kill)
    argv.push_back(k.c_str());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, KILL_DRIVER_PATH, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    return -1000;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Every file below a directory, by relative path.
Files files_below(const std::string& root) {
  Files out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), root).string()] = test::file_bytes(e.path().string());
  return out;
}

::testing::AssertionResult same_files(const Files& got, const Files& expected) {
  for (const auto& [path, bytes] : expected) {
    const auto it = got.find(path);
    if (it == got.end())
      return ::testing::AssertionFailure() << path << " is missing";
    const auto same = test::same_bytes(it->second, bytes);
    if (!same)
      return ::testing::AssertionFailure() << path << ": " << same.message();
  }
  for (const auto& [path, bytes] : got)
    if (!expected.count(path))
      return ::testing::AssertionFailure() << path << " should not be there";
  return ::testing::AssertionSuccess();
}

class KillTest : public test::TracedTest {
protected:
  test::TempDirectory source;

  // Writes a source unless it already holds the text, so that its last-write time tells.
  void put(const std::string& path, const std::string& text) {
    if (!std::filesystem::exists(source / path) || source.read(path) != text)
      test::put(source, path, text);
  }

  // Configs, units (each yields a package) and packages that list configs and the settings.
  void write_tree(int configs, int edit) {
    put("settings.ini", "boot_package = \"packages/p0\"\n");
    for (int i = 0; i < configs; ++i)
      put("core/c" + std::to_string(i) + ".config",
          "value = " + std::to_string(i * (i % 5 == 0 ? edit : 1)) + "\nname = \"c" +
              std::to_string(i) + "\"\n");
    for (int i = 0; i < 4; ++i)
      put("units/u" + std::to_string(i) + ".unit", "");
    for (int p = 0; p < 4; ++p) {
      std::string list = "config = [";
      for (int i = p; i < configs; i += 4)
        list += "\"core/c" + std::to_string(i) + "\" ";
      put("packages/p" + std::to_string(p) + ".package",
          list + "]\n" + (p == 0 ? "ini = [\"settings\"]\n" : ""));
    }
  }

  // The first tree, in an emptied source directory.
  void tree_a() {
    std::filesystem::remove_all(source.path());
    std::filesystem::create_directories(source.path());
    write_tree(24, 1);
  }
  // Edited configs, one config gone (which takes a package's member with it) and new ones; the
  // sources that stay the same are not touched.
  void tree_b() {
    write_tree(30, 3);
    std::filesystem::remove(source / "core/c7.config");
    put("packages/p3.package", "config = [\"core/c3\" \"core/c29\"]\n");
  }
};

// A copy of a directory whose files keep their last-write times, which the data compiler reads.
void copy_with_times(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::recursive_directory_iterator(from))
    if (e.is_regular_file())
      std::filesystem::last_write_time(to / std::filesystem::relative(e.path(), from), e.last_write_time());
}

TEST_F(KillTest, AKilledRunIsRepairedByTheNextCompleteRun) {
  // Where each run is stopped: while compiling, while saving (the names file goes first), while
  // making bundles; on a first run, and on a run after the first tree was compiled and the second
  // written. With today's compilers every name a run uses is known by its save, so the names
  // file is not written again at its end; a stop there would be the stop before its save.
  const std::vector<std::string> first_run_stops[] = {
      {"before", "numbered", "1"},
      {"before", "bundle", "1"},
  };
  const std::vector<std::string> incremental_stops[] = {
      {"after", "numbered", "5"},
      {"before", "strings.txt", "1"},
      {"after", "exploded_database_builder.data", "1"},
      {"after", "bundle", "2"},
  };

  // What runs that are never stopped leave.
  tree_a();
  test::TempDirectory after_a;
  ASSERT_EQ(run_driver(source.path(), after_a.path()), 0);
  const Files clean_a = files_below(after_a.path());
  ASSERT_TRUE(clean_a.count("data/strings.txt"));
  ASSERT_NE(clean_a.at("data/strings.txt").find(std::string("unit\0", 5)), std::string::npos);

  for (const auto& stop : first_run_stops) {
    SCOPED_TRACE("first run, " + stop[0] + " " + stop[1] + " " + stop[2]);
    test::TempDirectory out;
    ASSERT_EQ(run_driver(source.path(), out.path(), stop), -SIGKILL);
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    EXPECT_TRUE(same_files(files_below(out.path()), clean_a));
  }

  tree_b();
  Files clean_b;
  {
    test::TempDirectory out;
    copy_with_times(after_a.path(), out.path());
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    clean_b = files_below(out.path());
  }
  for (const auto& stop : incremental_stops) {
    SCOPED_TRACE("after the first tree, " + stop[0] + " " + stop[1] + " " + stop[2]);
    test::TempDirectory out;
    copy_with_times(after_a.path(), out.path());
    ASSERT_EQ(run_driver(source.path(), out.path(), stop), -SIGKILL);
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    EXPECT_TRUE(same_files(files_below(out.path()), clean_b));
  }
}

}  // namespace
}  // namespace tundra
