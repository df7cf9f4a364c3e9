// The program booted on compiled data that was damaged after the compile: every file of the data
// directory and of the bundle directory, each damaged in the ways a copy, a full disk or an
// editor damages files.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/resource/exploded_database.h"
#include "tests/support/compiled_index.h"
#include "tests/support/damaged_files.h"
#include "tests/support/engine_console.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

namespace fs = std::filesystem;

const char* const SETTINGS = "damaged";
// Port 0 comes first, so that every cut of the file that still boots listens on a port of the
// system's choosing. No line break ends it: each cut of it takes something the boot needs. The
// window is small: what is drawn does not matter here, and each boot draws frames until it ends.
const char* const SETTINGS_TEXT =
    "console_port = 0\nscreen_resolution = [64 36]\nboot_package = \"packages/boot\"\nboot_script = \"scripts/boot\"\n"
    "render_config = \"core/renderer\"";

class DamagedDataBoots : public test::TracedTest {
protected:
  DamagedDataBoots() : sample(test::SampleData::get()) {
    // Every report would otherwise wait five seconds for console tools.
    setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1);
  }
  ~DamagedDataBoots() override { unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS"); }

  // The files below a compiled directory that the run leaves there (tests' own settings files
  // and what a run writes aside are not among them), relative to it.
  static std::vector<std::string> compiled_files(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string path = fs::relative(e.path(), dir).string();
      const bool settings = e.path().extension() == ".ini";
      if (e.is_regular_file() && path.rfind(".staged/", 0) != 0 && (!settings || path == "settings.ini"))
        files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The first line of the program's report: its first "Crash" line, and when that is only the
  // place in the program ("Error in file:line"), the first line of the message after it.
  static std::string first_report_line(const std::string& output) {
    const size_t at = output.find("error Crash ");
    if (at == std::string::npos)
      return "";
    const size_t end = output.find('\n', at);
    std::string line = output.substr(at, end - at);
    if (line.rfind("error Crash Error in ", 0) == 0 && end != std::string::npos)
      line += output.substr(end, output.find('\n', end + 1) - end);
    return line;
  }

  struct Run {
    std::string file;  // relative to the directory
    const test::FileDamage* damage;
    std::string dir;   // the damaged copy
    std::unique_ptr<test::EngineProcess> process;
    bool answers = false;  // it answered the console and was asked to end
    bool reported = false;
  };

  // Boots a damaged copy of the directory for each file, a few at a time. Each run must stop with
  // a report naming the damaged file in its first line or boot cleanly: answer the console and end in order on a
  // SIGTERM. A file whose removal stops the boot is read by it, so a cut of it that boots was
  // read in part: that is a fault too.
  void boot_each_damage(const char* option, const std::string& compiled, const std::vector<std::string>& files,
                        const test::FileDamage& damage) {
    const std::vector<Run> runs = boot(option, compiled, files, damage);
    if (!damage.cuts || !damage.apply)
      return;
    std::vector<std::string> booted;
    for (const Run& r : runs)
      if (!r.reported)
        booted.push_back(r.file);
    for (const Run& r : boot(option, compiled, booted, test::FILE_DAMAGES[0]))
      EXPECT_FALSE(r.reported) << r.file << " " << damage.what << " boots, yet the boot reads it";
  }

  // Every damage of the table done to each file in turn, the removal first: what the removal of
  // each file does is what the cuts of it that boot are checked against, with no boot again.
  void boot_every_damage(const char* option, const std::string& compiled, const std::vector<std::string>& files) {
    const test::FileDamage& removal = test::FILE_DAMAGES[0];
    ASSERT_EQ(removal.apply, nullptr) << removal.what;
    std::map<std::string, bool> read;  // the file's removal stops the boot
    for (const Run& r : boot(option, compiled, files, removal))
      read[r.file] = r.reported;
    for (const test::FileDamage& damage : test::FILE_DAMAGES)
      if (&damage != &removal)
        for (const Run& r : boot(option, compiled, files, damage))
          if (damage.cuts && !r.reported)
            EXPECT_FALSE(read[r.file]) << r.file << " " << damage.what << " boots, yet the boot reads it";
  }

  std::vector<Run> boot(const char* option, const std::string& compiled, const std::vector<std::string>& files,
                        const test::FileDamage& damage) {
    std::vector<Run> runs;
    for (const std::string& file : files)
      runs.push_back(Run{file, &damage, "", nullptr});
    constexpr size_t AT_ONCE = 3;
    for (size_t first = 0; first < runs.size(); first += AT_ONCE) {
      const size_t end = std::min(runs.size(), first + AT_ONCE);
      for (size_t i = first; i < end; ++i)
        start(option, compiled, runs[i], i);
      // Every run that booted is asked to end before any is waited for: a run waiting for its
      // turn draws frames all the while, which costs about half a processor.
      for (size_t i = first; i < end; ++i)
        ask(runs[i]);
      for (size_t i = first; i < end; ++i)
        check(runs[i]);
    }
    return runs;
  }

  void start(const char* option, const std::string& compiled, Run& r, size_t n) {
    r.dir = copies / std::to_string(n);
    fs::copy(compiled, r.dir, fs::copy_options::recursive);
    std::ofstream(r.dir + "/" + SETTINGS + ".ini", std::ios::binary) << SETTINGS_TEXT;
    test::damage_file(r.dir + "/" + r.file, *r.damage);
    r.process = std::make_unique<test::EngineProcess>(BRAMBLE_PATH, std::vector<std::string>{option, r.dir, "-ini", SETTINGS},
                                                      r.dir + ".log");
  }

  // Whether the run boots: it answers the console; then it is asked to end.
  static void ask(Run& r) {
    test::EngineProcess& p = *r.process;
    auto client = test::connect_console(p);
    if (client) {
      client->write("{\"type\": \"command\", \"command\": \"help\"}\n");
      // The first line of the help: the "editor" command's.
      r.answers = test::read_command_replies(*client, 1).rfind("editor     \"data\": ", 0) == 0;
      client.reset();
    }
    if (r.answers)
      p.signal(SIGTERM);
  }

  void check(Run& r) {
    SCOPED_TRACE(r.file + " " + r.damage->what);
    test::EngineProcess& p = *r.process;
    if (r.answers) {
      EXPECT_EQ(p.wait(), 0) << p.output();
      EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
    } else {
      const int status = p.wait();
      EXPECT_NE(status, 0) << p.output();
      EXPECT_NE(status, -1) << p.output();
      EXPECT_NE(p.output().find(r.dir + "/" + r.file), std::string::npos) << p.output();
      // Named at once, not only somewhere further down the report.
      EXPECT_NE(first_report_line(p.output()).find(r.dir + "/" + r.file), std::string::npos) << p.output();
      r.reported = true;
    }
    r.process.reset();
    fs::remove_all(r.dir);
    fs::remove(r.dir + ".log");
  }

  const test::SampleData& sample;
  test::TempDirectory copies;
};

class DamagedDataTest : public DamagedDataBoots, public ::testing::WithParamInterface<test::FileDamage> {};

// The numbered files are many: each test takes every ninth of them (the parameter: which) and
// boots each damage of them, so that ctest boots the parts side by side.
constexpr u32 NUMBERED_PARTS = 9;

class DamagedNumberedFileTest : public DamagedDataBoots, public ::testing::WithParamInterface<u32> {};

TEST_P(DamagedNumberedFileTest, EachDamagedNumberedFileIsReportedOrDoesNotMatter) {
  std::vector<std::string> numbered;
  for (const std::string& file : compiled_files(sample.data))
    if (file.find('/') != std::string::npos)
      numbered.push_back(file);
  ASSERT_GE(numbered.size(), 18u);
  std::vector<std::string> taken;
  for (size_t i = GetParam(); i < numbered.size(); i += NUMBERED_PARTS)
    taken.push_back(numbered[i]);
  boot_every_damage("-data-dir", sample.data, taken);
}

// The index, the names, the builder data, the versions, the debug index, the settings beside
// them and the settings file of the run.
TEST_P(DamagedDataTest, EachDamagedFileOfTheDataDirectoryIsReportedOrDoesNotMatter) {
  std::vector<std::string> files = {std::string(SETTINGS) + ".ini"};
  for (const std::string& file : compiled_files(sample.data))
    if (file.find('/') == std::string::npos)
      files.push_back(file);
  ASSERT_GE(files.size(), 7u);
  boot_each_damage("-data-dir", sample.data, files, GetParam());
}

TEST_P(DamagedDataTest, EachDamagedFileOfTheBundleDirectoryIsReportedOrDoesNotMatter) {
  std::vector<std::string> files = compiled_files(sample.bundles);
  files.push_back(std::string(SETTINGS) + ".ini");
  ASSERT_GE(files.size(), 3u);
  boot_each_damage("-bundle-dir", sample.bundles, files, GetParam());
}

// Damage inside a file that its load cannot see, found only when what it holds is used: a shader
// library whose GLSL no longer compiles, a material naming a shader template that does not exist,
// a package listing a type the program does not know. Each stops the boot with a report that
// names the damaged file and the resource.
class DamagedContentTest : public test::TracedTest {
protected:
  DamagedContentTest() : sample(test::SampleData::get()) { setenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS", "0", 1); }
  ~DamagedContentTest() override { unsetenv("TUNDRA_ERROR_CONSOLE_PAUSE_SECONDS"); }

  const test::SampleData& sample;
  test::TempDirectory dir;
};

// Flips the first byte of the first place that holds the bytes.
void flip_first(std::string& bytes, const std::string& what) {
  const size_t at = bytes.find(what);
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x5a;
}

template <class T> std::string bytes_of(T value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

TEST_F(DamagedContentTest, DamagedContentIsReportedNamingTheFileAndTheResource) {
  // A flipped byte of a name makes a name no compile gave the program: it can only write its hash.
  test::uses_names_unknown_to_the_program();
  const struct {
    const char* type;
    const char* name;
    std::string damaged;  // the bytes whose first one is flipped
    const char* report;
  } cases[] = {
      {"shader_library", "core/shaders/default", "void main", "Failed creating "},
      {"material", "scene/crate", bytes_of(IdString32("mesh").id()), "Can't find shader template: "},
      {"package", "packages/boot", bytes_of(IdString64("unit").id()), "whose type the program does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = dir / c.type;
    fs::copy(sample.data, data, fs::copy_options::recursive);
    std::ofstream(data + "/" + SETTINGS + ".ini", std::ios::binary) << SETTINGS_TEXT;
    char path[NUMBERED_FILE_PATH_SIZE];
    {
      ExplodedDatabase database(FileSystem{String(data.c_str())}, allocator);
      numbered_file_path(database.find(IdString64(c.type), IdString64(c.name)), path);
    }
    const std::string file = data + "/" + path;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    in.close();
    flip_first(bytes, c.damaged);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // Sealed into the index as a compile of the bytes would: their use, not their checksum, is
    // what must find the damage.
    test::reseal_index(data);
    std::string output;
    const int status = test::run_engine(BRAMBLE_PATH, {"-data-dir", data, "-ini", SETTINGS}, data + ".log", &output);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(status, -1) << output;
    EXPECT_NE(output.find(c.report), std::string::npos) << output;
    EXPECT_NE(output.find(file), std::string::npos) << output;
    EXPECT_NE(output.find(c.name), std::string::npos) << output;
    fs::remove_all(data);
  }
}

// One test of each kind of damage, named by it.
INSTANTIATE_TEST_SUITE_P(Damages, DamagedDataTest, ::testing::ValuesIn(test::FILE_DAMAGES), test::damage_test_name);
INSTANTIATE_TEST_SUITE_P(Parts, DamagedNumberedFileTest, ::testing::Range(0u, NUMBERED_PARTS),
                         [](const ::testing::TestParamInfo<u32>& info) { return "part" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace tundra

