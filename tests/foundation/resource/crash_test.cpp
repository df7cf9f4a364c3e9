// Compile runs stopped at any point, by SIGKILL or by a fatal error, never leave the data
// directory in a state that the next complete run does not repair.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "foundation/io/archive.h"
#include "foundation/resource/exploded_database.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

extern char** environ;

namespace tundra {
namespace {

class CrashTest : public test::TracedTest {
protected:
  test::TempDirectory source;
  test::TempDirectory data;

  pid_t start(int fail_at = 0) {
    const std::string fail = std::to_string(fail_at);
    const char* argv[] = {COMPILE_DRIVER_PATH, source.path().c_str(), data.path().c_str(),
                          fail.c_str(), nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, COMPILE_DRIVER_PATH, nullptr, nullptr, const_cast<char**>(argv),
                          environ),
              0);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  int run(int fail_at = 0) { return wait_for(start(fail_at)); }

  // What the stand-in compiler makes of every source now in the tree.
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(source.path())) {
      const std::string rel = std::filesystem::relative(e.path(), source.path()).string();
      if (!e.is_regular_file() || e.path().extension() != ".src")
        continue;
      const std::string text = source.read(rel);
      std::string bytes = text;
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
          end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("use ", 0) == 0)
          bytes += source.read(line.substr(4));
        else if (line.rfind("maybe ", 0) == 0 && std::filesystem::exists(source / line.substr(6)))
          bytes += source.read(line.substr(6));
        at = end + 1;
      }
      out[rel.substr(0, rel.size() - 4)] = bytes;
    }
    return out;
  }

  // Every resource is in the index and its numbered file holds what its sources make now.
  void expect_current() {
    const auto want = expected();
    FileSystem fs(String(data.path().c_str()));
    ExplodedDatabase db(fs, allocator);
    EXPECT_EQ(db.entries().size(), want.size());
    for (const auto& [name, bytes] : want) {
      ASSERT_TRUE(db.has("res", name.c_str())) << name;
      InputArchive in(db.open("res", name.c_str(), allocator), allocator);
      std::string got(in.size(), 0);
      in.read(got.data(), u32(got.size()));
      EXPECT_TRUE(test::same_bytes(got, bytes)) << name;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path()))
      EXPECT_NE(e.path().filename(), ".partial");
  }

  void write_tree(std::mt19937& rng, int sources) {
    for (int d = 0; d < 40; ++d)
      source.write("lib/d" + std::to_string(d) + ".txt", "dependency " + std::to_string(d) + "\n");
    for (int i = 0; i < sources; ++i)
      write_source(rng, i);
  }
  void write_source(std::mt19937& rng, int i) {
    std::string text = "source " + std::to_string(i) + " " + std::to_string(rng()) + "\n";
    for (int k = 0; k < 3; ++k)
      text += "use lib/d" + std::to_string(rng() % 40) + ".txt\n";
    text += "maybe opt/o" + std::to_string(i) + ".txt\n";
    source.write("s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".src", text);
  }
};

TEST_F(CrashTest, KilledAndFailedRunsAreRepairedByTheNextRun) {
  std::mt19937 rng(12345);
  std::filesystem::create_directories(source / "lib");
  std::filesystem::create_directories(source / "opt");
  for (int d = 0; d < 7; ++d)
    std::filesystem::create_directories(source / ("s" + std::to_string(d)));
  write_tree(rng, 300);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(), 0);
  const auto full = std::chrono::steady_clock::now() - t0;
  expect_current();

  // Source 7 moves to a dependency that it did not use before; its new list is only recorded
  // by a run that completes.
  source.write("s0/f7.src", "source 7 moved\nuse lib/moved.txt\n");
  source.write("lib/moved.txt", "moved 1\n");
  EXPECT_EQ(run(1), 255);  // it alone is compiled, then the run fails
  for (int round = 0; round < 12; ++round) {
    // Something changes between the stopped runs: edits, a new optional input, new and deleted
    // sources.
    for (int k = 0; k < 20; ++k)
      write_source(rng, 8 + int(rng() % 280));
    source.write("opt/o" + std::to_string(8 + rng() % 280) + ".txt", "optional\n");
    write_source(rng, 300 + round);
    std::filesystem::remove(source / ("s" + std::to_string((200 + round) % 7) + "/f" +
                                      std::to_string(200 + round) + ".src"));
    const pid_t pid = start();
    const auto delay = std::chrono::microseconds(
        rng() % (std::chrono::duration_cast<std::chrono::microseconds>(full).count() + 1));
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    wait_for(pid);
  }
  for (int k = 0; k < 5; ++k)
    write_source(rng, 8 + int(rng() % 280));
  EXPECT_EQ(run(3), 255);  // a fatal error after the third compile
  ASSERT_EQ(run(), 0);
  expect_current();

  // The recorded list is the new one: the moved dependency changes, the resource follows.
  source.write("lib/moved.txt", "moved 2\n");
  ASSERT_EQ(run(), 0);
  expect_current();
}

}  // namespace
}  // namespace tundra
