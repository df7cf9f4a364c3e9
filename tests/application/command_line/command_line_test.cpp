/*
 * Turns argument lists into a `CommandLine` and checks the settings it ends up with: directories,
 * ini name, flags and numbers. Most tests go through `parse`, which puts a fixed program path in
 * front of the options and copies the result into a `Parsed`. The last test instead builds a
 * `CommandLine` from the arguments of the running process. Faulty input is expected to stop with a
 * fatal report, whose text is compared too.
 */
#include "application/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memory/memory_globals.h"
#include "platform/os/process.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Holds std::string copies, so the values outlive the `CommandLine` that `parse` destroys on
// return.
struct Parsed {
  std::string data_dir, source_dir, bundle_dir, ini;
  bool compile = false, cont = false, hold = false;
  f32 wait = 0;
  i32 window = 0;
};

Parsed parse(const std::vector<const char*>& args) {
  Vector<String> arguments(*default_allocator());
  // Stands in the program's place: its directory, "/opt/game", is the data directory when no
  // -data-dir is given.
  arguments.push_back("/opt/game/bramble_linux_dev");
  for (const char* a : args)
    arguments.push_back(a);
  CommandLine c(arguments);
  // Filled by position, so this order must match the fields of `Parsed`; swapped strings or flags
  // would still compile.
  return {c._data_dir.c_str(), c._source_dir.c_str(), c._bundle_dir.c_str(), c._ini.c_str(),
          c._compile, c._continue, c._hold, c._wait, c._window};
}

TEST(CommandLineTest, OptionsAndDefaults) {
  const Parsed none = parse({});
  EXPECT_EQ(none.data_dir, "/opt/game");
  EXPECT_EQ(none.ini, "settings.ini");
  EXPECT_FALSE(none.compile || none.cont || none.hold);
  EXPECT_EQ(none.wait, 0.0f);

  const Parsed all = parse({"-compile", "-continue", "-source-dir", "src", "-bundle-dir", "b",
                            "-data-dir", "d", "-hold", "-wait", "2.5", "-window", "123"});
  EXPECT_TRUE(all.compile && all.cont && all.hold);
  EXPECT_EQ(all.source_dir, "src");
  EXPECT_EQ(all.bundle_dir, "b");
  EXPECT_EQ(all.data_dir, "d");
  EXPECT_EQ(all.wait, 2.5f);
  EXPECT_EQ(all.window, 123);

  // Macros expand when an option's value is read, not when they are defined: "@1" holding "@2"
  // still gives "deep" though "-@2" comes later. Each row needs at least two arguments, because
  // the failure message prints both.
  const struct {
    std::vector<const char*> args;
    const char* field;
    std::string expected;
  } cases[] = {
      {{"-ini", "game"}, "ini", "game.ini"},
      {{"-ini", "game.ini"}, "ini", "game.ini.ini"},
      {{"-@1", "d:/proj", "-data-dir", "@1/data"}, "data", "d:/proj/data"},
      {{"-data-dir", "@1/data", "-@1", "d:/proj"}, "data", "/data"},  // defined too late
      {{"-@0", "x", "-data-dir", "@0@0"}, "data", "xx"},
      {{"-@1", "@2", "-@2", "deep", "-source-dir", "@1"}, "source", "deep"},  // rescanned
      {{"-@15", "v", "-bundle-dir", "@1"}, "bundle", "v"},  // after the digit: ignored
      {{"-@3", "g", "-ini", "@3"}, "ini", "g.ini"},
      {{"-data-dir", "a@b@"}, "data", "a@b@"},  // no digit after '@': no macro
      {{"-@x", "v", "-data-dir", "@x"}, "data", "@x"},   // not a macro definition
      {{"--", "-data-dir", "x"}, "data", "/opt/game"},
      {{"-Data-Dir", "x"}, "data", "/opt/game"},          // case counts
      {{"-wait", "abc"}, "wait", "0"},
      {{"-wait", " -1.5e1s"}, "wait", "-15"},
      {{"-window", "+42x"}, "window", "42"},
      {{"-window", "handle"}, "window", "0"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    const std::string field = c.field;
    // A field name not listed here falls through to `window`. `wait` is cut to a whole number, so
    // " -1.5e1s" compares as "-15".
    const std::string got = field == "ini"      ? p.ini
                            : field == "data"   ? p.data_dir
                            : field == "source" ? p.source_dir
                            : field == "bundle" ? p.bundle_dir
                            : field == "wait"   ? std::to_string(int(p.wait))
                                                : std::to_string(p.window);
    EXPECT_EQ(got, c.expected) << c.args[0] << " " << c.args[1];
  }

}

TEST(CommandLineTest, SkippedArgumentsConsumeOnlyThemselves) {
  EXPECT_FALSE(parse({"--", "-compile"}).compile);
  EXPECT_FALSE(parse({"-COMPILE"}).compile);
  // Had "-@y" taken a value, it would have swallowed "-compile".
  const Parsed p = parse({"-hold1", "-@y", "-compile", "-hold"});
  EXPECT_TRUE(p.compile);
  EXPECT_TRUE(p.hold);
}

TEST(CommandLineTest, FaultyMacrosAndMissingValuesAreFatal) {
  EXPECT_FATAL(parse({"-@1", "a@1", "-data-dir", "@1"}),
               "Assertion failed: ++replacements <= MAX_MACRO_REPLACEMENTS\nMacros do not end in @1");
  // This cycle never grows the text, so only a count of replacements can end it. The report names
  // the value as given, "x@2".
  EXPECT_FATAL(parse({"-@1", "@2", "-@2", "@1", "-source-dir", "x@2"}),
               "Assertion failed: ++replacements <= MAX_MACRO_REPLACEMENTS\nMacros do not end in x@2");
  for (const char* option : {"-data-dir", "-source-dir", "-bundle-dir", "-wait", "-ini", "-@4",
                             "-window"})
    EXPECT_FATAL(parse({"-compile", option}),
                 std::string("Assertion failed: i + 1 < n\nMissing value for ") + option);
}

TEST(CommandLineTest, TheProcessArgumentsAreRead) {
  ASSERT_GE(process_argument_count(), 1u);
  const std::string program = process_argument(0);
  CommandLine c;
  // A program started without a slash in its path leaves the data directory empty.
  const size_t slash = program.find_last_of('/');
  EXPECT_EQ(std::string(c._data_dir.c_str()), slash == std::string::npos ? "" : program.substr(0, slash));
}

}  // namespace
}  // namespace tundra
