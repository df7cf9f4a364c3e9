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

  void put(const std::string& path, const std::string& text) { test::put(source, path, text); }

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

  // What runs that are never stopped leave in a fresh directory: of the first tree, or of the
  // first tree and then the second.
  Files reference(bool incremental) {
    test::TempDirectory out;
    tree_a();
    EXPECT_EQ(run_driver(source.path(), out.path()), 0);
    if (incremental) {
      tree_b();
      EXPECT_EQ(run_driver(source.path(), out.path()), 0);
    }
    return files_below(out.path());
  }

  // The first tree, in an emptied source directory.
  void tree_a() {
    std::filesystem::remove_all(source.path());
    std::filesystem::create_directories(source.path());
    write_tree(24, 1);
  }
  // Edited configs, one config gone (which takes a package's member with it) and new ones.
  void tree_b() {
    write_tree(30, 3);
    std::filesystem::remove(source / "core/c7.config");
    put("packages/p3.package", "config = [\"core/c3\" \"core/c29\"]\n");
  }
};

TEST_F(KillTest, AKilledRunIsRepairedByTheNextCompleteRun) {
  const Files clean_a = reference(false);
  const Files clean_b = reference(true);
  ASSERT_TRUE(clean_a.count("data/strings.txt"));
  ASSERT_NE(clean_a.at("data/strings.txt").find(std::string("unit\0", 5)), std::string::npos);

  // Where each run is stopped: while compiling, while saving (the names file goes first), while
  // making bundles. With today's compilers every name a run uses is known by its save, so the
  // names file is not written again at its end; a stop there would be the stop before its save.
  const struct {
    bool incremental;
    std::vector<std::string> stop;
  } stops[] = {
      {false, {"before", "numbered", "1"}},
      {true, {"after", "numbered", "5"}},
      {true, {"before", "strings.txt", "1"}},
      {true, {"after", "exploded_database_builder.data", "1"}},
      {false, {"after", "exploded_database.db", "1"}},
      {false, {"before", "bundle", "1"}},
      {true, {"after", "bundle", "2"}},
  };
  for (const auto& [incremental, stop] : stops) {
    SCOPED_TRACE((incremental ? "incremental, " : "first run, ") + stop[0] + " " + stop[1] + " " +
                 stop[2]);
    test::TempDirectory out;
    tree_a();
    if (incremental) {
      ASSERT_EQ(run_driver(source.path(), out.path()), 0);
      tree_b();
    }
    ASSERT_EQ(run_driver(source.path(), out.path(), stop), -SIGKILL);
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    EXPECT_TRUE(same_files(files_below(out.path()), incremental ? clean_b : clean_a));
  }
}

}  // namespace
}  // namespace tundra
