// A compile run killed at any step of its way (compiling, saving, making bundles, writing the
// names file) leaves data that the next complete run turns into exactly what a run that was never
// stopped leaves: the same data directory, bundles and names file, byte for byte.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/file_replacement.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/damaged_files.h"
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

// What a program starting on the data directory is served, after it finished what a killed compile
// left unfinished there as the program does at its start: the settings and every resource of its
// index read as the runtime reads it (checked against its checksum), by its ids. A read the
// runtime would refuse gives its report in failure.
using Served = std::map<std::pair<u64, u64>, std::string>;
Served served(const std::string& data, Allocator& allocator, std::string& failure) {
  Served out;
  failure = test::fatal_message([&] {
    FileSystem directory{String(data.c_str())};
    finish_interrupted_switch(directory, allocator, DATA_REPLACEMENT_WAIT_SECONDS);
    out[{0, 0}] = test::file_bytes(data + "/settings.ini");
    ExplodedDatabase database(directory, allocator, 0);
    for (const ExplodedDatabase::Entry& e : database.entries()) {
      if (e.property_mask != 0)
        continue;
      InputArchive in(database.open(e.type, e.name, allocator), allocator);
      std::string bytes(in.size(), 0);
      in.read(bytes.data(), u32(bytes.size()));
      out[{e.type.id(), e.name.id()}] = bytes;
    }
  });
  return out;
}

// What a program running from the bundle directory is served, after it finished what a killed
// compile left unfinished there as the program does at its start: the settings file and every
// package's bundle opened (checked against its checksum) and read whole, resource by resource.
using ServedBundles = std::map<std::string, std::string>;
ServedBundles served_bundles(const std::string& bundles, int packages, Allocator& allocator, std::string& failure) {
  ServedBundles out;
  FileSystem directory{String(bundles.c_str())};
  failure = test::fatal_message([&] { finish_interrupted_switch(directory, allocator, DATA_REPLACEMENT_WAIT_SECONDS); });
  out["settings.ini"] = test::file_bytes(bundles + "/settings.ini");
  for (int p = 0; p < packages && failure == "no fatal error"; ++p) {
    const std::string package = "packages/p" + std::to_string(p);
    Bundle bundle(&directory, IdString64(package.c_str()), allocator);
    std::string& bytes = out[package];
    failure = test::fatal_message([&] {
      Vector<ResourcePair> list(allocator);
      bundle.open(list);
      for (const ResourcePair& r : list) {
        InputArchive in = bundle.read_resource(r.type, r.name, allocator);
        std::string resource(in.size(), 0);
        in.read(resource.data(), u32(resource.size()));
        bytes += std::to_string(r.name.id()) + ":" + resource + ";";
      }
    });
    if (bundle.is_open())
      bundle.close();
  }
  return out;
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
    put("settings.ini", "boot_package = \"packages/p0\"\nconsole_port = " + std::to_string(14100 + edit) + "\n");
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
    test::copy_keeping_times(after_a.path(), out.path());
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    clean_b = files_below(out.path());
  }
  for (const auto& stop : incremental_stops) {
    SCOPED_TRACE("after the first tree, " + stop[0] + " " + stop[1] + " " + stop[2]);
    test::TempDirectory out;
    test::copy_keeping_times(after_a.path(), out.path());
    ASSERT_EQ(run_driver(source.path(), out.path(), stop), -SIGKILL);
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    EXPECT_TRUE(same_files(files_below(out.path()), clean_b));
  }
}


// Whatever moment a run is killed at, the data directory serves one complete run: the one before
// or the one that was killed, never a mix and never a file its index does not describe. The
// moments are drawn: a step of the run (before or after the n-th rename onto a numbered name,
// staged or put in place, or onto the builder data, the names file, the index or a bundle) or a
// time into the run.
TEST_F(KillTest, ARunKilledAtAnyMomentLeavesTheDirectoryServingOneCompleteRun) {
  tree_a();
  test::TempDirectory after_a;
  ASSERT_EQ(run_driver(source.path(), after_a.path()), 0);
  std::string failure;
  const Served run_a = served(after_a / "data", allocator, failure);
  ASSERT_EQ(failure, "no fatal error");
  const ServedBundles bundles_a = served_bundles(after_a / "bundles", 4, allocator, failure);
  ASSERT_EQ(failure, "no fatal error");
  tree_b();
  Served run_b;
  ServedBundles bundles_b;
  double seconds_b = 0;
  {
    test::TempDirectory out;
    test::copy_keeping_times(after_a.path(), out.path());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    seconds_b = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run_b = served(out / "data", allocator, failure);
    ASSERT_EQ(failure, "no fatal error");
    bundles_b = served_bundles(out / "bundles", 4, allocator, failure);
    ASSERT_EQ(failure, "no fatal error");
  }
  ASSERT_NE(run_a, run_b);
  for (const auto& [file, bytes] : bundles_a)
    ASSERT_NE(bytes, bundles_b.at(file)) << file << " is the same in both runs";

  // The moments are drawn anew on each run; the trace gives the key that draws them again, given
  // in TUNDRA_KILL_TEST_KEY.
  const char* given = getenv("TUNDRA_KILL_TEST_KEY");
  const unsigned key = given ? unsigned(strtoul(given, nullptr, 10)) : std::random_device()();
  SCOPED_TRACE("the moments were drawn with the key " + std::to_string(key) + " (TUNDRA_KILL_TEST_KEY)");
  std::mt19937 draw(key);
  const char* const steps[] = {"numbered", "numbered", "exploded_database.db", "exploded_database_builder.data",
                               "strings.txt", "bundle", "bundle", "bundle", "settings.ini", SWITCH_JOURNAL_FILE_NAME};
  for (int round = 0; round < 24; ++round) {
    test::TempDirectory out;
    test::copy_keeping_times(after_a.path(), out.path());
    std::string moment;
    if (round % 3 != 2) {
      // Numbered names, the index, bundles and the settings beside the bundles are renamed twice
      // each, staged and put in place (the settings of the data directory once, from a staged
      // copy's name); the lists of the two switches once each, the other files once.
      const std::string step = steps[draw() % std::size(steps)];
      const u32 most = step == "numbered"                                            ? 36
                       : step == "bundle"                                            ? 8
                       : step == "settings.ini"                                      ? 3
                       : step == "exploded_database.db" || step == SWITCH_JOURNAL_FILE_NAME ? 2
                                                                                     : 1;
      const std::vector<std::string> stop = {draw() % 2 ? "before" : "after", step,
                                             std::to_string(1 + draw() % most)};
      moment = stop[0] + " " + stop[1] + " " + stop[2];
      const int status = run_driver(source.path(), out.path(), stop);
      ASSERT_TRUE(status == -SIGKILL || status == 0) << moment << ": " << status;
    } else {
      // A time into the run, as a user's kill falls.
      const auto after = std::chrono::microseconds(i64(seconds_b * 1e6 * (draw() % 1000) / 1000.0));
      moment = std::to_string(after.count()) + " us into the run";
      const std::string data = out / "data", bundles = out / "bundles";
      const char* argv[] = {KILL_DRIVER_PATH, source.path().c_str(), data.c_str(), bundles.c_str(), nullptr};
      pid_t pid;
      ASSERT_EQ(posix_spawn(&pid, KILL_DRIVER_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
      std::this_thread::sleep_for(after);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    SCOPED_TRACE(moment);
    const Served now = served(out / "data", allocator, failure);
    EXPECT_EQ(failure, "no fatal error");
    EXPECT_TRUE(now == run_a || now == run_b) << "a mix of two runs";
    const ServedBundles bundles_now = served_bundles(out / "bundles", 4, allocator, failure);
    EXPECT_EQ(failure, "no fatal error");
    EXPECT_TRUE(bundles_now == bundles_a || bundles_now == bundles_b) << "bundles of two runs";
    // The next run completes it.
    ASSERT_EQ(run_driver(source.path(), out.path()), 0);
    EXPECT_TRUE(served(out / "data", allocator, failure) == run_b);
    EXPECT_TRUE(served_bundles(out / "bundles", 4, allocator, failure) == bundles_b);
  }
}

}  // namespace
}  // namespace tundra
