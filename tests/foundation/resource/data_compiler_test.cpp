/*
 * Runs the whole data compiler on small source trees and judges it by the names it logs as
 * compiled, the files in its data directory and those beside its bundles. Each run builds a new
 * compiler, so what it knows of the run before comes through the data directory. Tests change
 * sources, versions or saved files between runs to see what is compiled again, and check that runs
 * which must stop leave earlier output as it was.
 */
#include "foundation/resource/data_compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error_context.h"
#include "foundation/io/archive.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/package_resource.h"
#include "tests/foundation/resource/resource_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Reads its source and writes nothing. The read is what records the source as a dependency; the
// output stays at zero bytes.
void empty_compile(DataCompileParams& params, CompileOutput&) { params.read(nullptr); }

class DataCompilerTest : public test::TracedTest {
protected:
  test::TempDirectory source;
  test::TempDirectory out;
  // The paths and the version below are used anew at every compile() call, so a test may change
  // them between runs.
  std::string data_dir = out / "data";
  std::string bundle_dir;
  i32 config_version = 2;

  void put(const std::string& path, const std::string& text) { test::put(source, path, text); }

  // Every log line of the test: a fatal report's context lines are read after the run ended.
  test::LogCapture log;

  // One compile run with the program's compilers; returns its log.
  std::string compile(const char* settings_file = "settings.ini") {
    log.clear();
    DataCompiler compiler(source.path().c_str(), data_dir.c_str(), bundle_dir.c_str(), "win32",
                          allocator);
    compiler.add_compiler("config", config_version, 0, config_resource::compile);
    compiler.add_copy_compiler("ini");
    compiler.set_plain_copy("ini");
    compiler.add_compiler("package", 6, 0, package_resource::compile);
    // A second way to make a package: a .unit source becomes a resource of type package, so
    // units/box.unit is logged as units/box.package.
    compiler.add_compiler("package", "unit", 6, 0, package_resource::compile_from_unit);
    compiler.add_compiler("empty", 1, 0, empty_compile);
    compiler.set_settings_file(settings_file);
    compiler.compile();
    return log.text();
  }
  // The "Compiling" lines of a log, names only.
  static std::string compiled(const std::string& log) {
    std::string names;
    size_t at = 0;
    const std::string tag = "info [Compiler] Compiling ";
    while ((at = log.find(tag, at)) != std::string::npos) {
      at += tag.size();
      // A last line without a newline works too: find gives npos and substr stops at the end of
      // the log.
      names += log.substr(at, log.find('\n', at) - at) + " ";
    }
    return names;
  }
  std::string data_file(const std::string& name) const {
    return test::file_bytes(data_dir + "/" + name);
  }
};

TEST_F(DataCompilerTest, VersionsDecideWhatIsForced) {
  put("settings.ini", "boot_package = \"p\"");
  put("a.config", "a = 1");
  put("units/box.unit", "");
  EXPECT_EQ(compiled(compile()), "a.config settings.ini units/box.package ");
  // One line for each resource type, in alphabetical order. The copy compiler counts as version 1,
  // and the two package compilers share a line.
  EXPECT_EQ(data_file("compile_versions.sjson"), "\nconfig = 2\nempty = 1\nini = 1\npackage = 6\n");
  EXPECT_EQ(data_file("settings.ini"), "boot_package = \"p\"");  // the plain copy
  EXPECT_EQ(compiled(compile()), "");
  // Only the type whose version differs from the saved one is forced. The run then saves 3, so the
  // one after it compiles nothing.
  config_version = 3;
  EXPECT_EQ(compiled(compile()), "a.config ");
  EXPECT_EQ(compiled(compile()), "");
  // The first text has a word for a number, the second a number with a leading zero. Either makes
  // the whole file void: even config, whose line agrees with version 3, is compiled again.
  for (const char* damaged : {"config = 3\nini = one\n", "config = 3\nini = 01\nempty = 1\n"}) {
    test::put(out, "data/compile_versions.sjson", damaged);
    const std::string log = compile();
    EXPECT_EQ(compiled(log), "a.config settings.ini units/box.package ") << damaged;
    EXPECT_NE(log.find("warning [Compiler] Ignoring damaged compile_versions.sjson"), std::string::npos);
  }
  // An empty result is a valid resource of zero bytes.
  put("nothing.empty", "x");
  EXPECT_EQ(compiled(compile()), "nothing.empty ");
  FileSystem data(String(data_dir.c_str()));
  ExplodedDatabase db(data, allocator);
  InputArchive in(db.open("empty", "nothing", allocator), allocator);
  EXPECT_EQ(in.size(), 0u);
}

// Names reach the names file only while their resources are compiled: a names file that lost
// some has everything compiled again, which writes them back.
TEST_F(DataCompilerTest, ANamesFileThatLacksNamesOfCompiledResourcesIsMadeWhole) {
  put("settings.ini", "");
  put("a.config", "a = 1");
  put("units/box.unit", "");
  compile();
  const std::string names = data_file("strings.txt");
  // The length is given because the string has to include the zero byte that ends a name; without
  // it the literal would stop after "unit".
  ASSERT_NE(names.find(std::string("unit\0", 5)), std::string::npos);
  for (const std::string& damaged : {std::string(), names.substr(0, names.size() / 2)}) {
    test::put(out, "data/strings.txt", damaged);
    const std::string log = compile();
    EXPECT_EQ(compiled(log), "a.config settings.ini units/box.package ");
    EXPECT_NE(log.find("warning [Compiler] strings.txt lacks names of compiled resources"),
              std::string::npos);
    EXPECT_EQ(data_file("strings.txt").size(), names.size());
    EXPECT_NE(data_file("strings.txt").find(std::string("unit\0", 5)), std::string::npos);
  }
  // A names file that is gone altogether has the same effect, and the run after that has nothing
  // left to do.
  std::filesystem::remove(data_dir + "/strings.txt");
  EXPECT_EQ(compiled(compile()), "a.config settings.ini units/box.package ");
  EXPECT_EQ(compiled(compile()), "");
}

TEST_F(DataCompilerTest, TheWalkSeesRegularFilesOfTheSourceTreeOnly) {
  put("settings.ini", "");
  put("readme.txt", "not compiled");
  put(".hidden/x.config", "a = 1");
  put("real/a.config", "a = 1");
  put("outside/b.config", "b = 1");
  // Both links lead to b.config, which is compiled once under its real path and not again through
  // linked_dir or linked.config.
  std::filesystem::create_directory_symlink(source / "outside", source / "linked_dir");
  std::filesystem::create_symlink(source / "outside/b.config", source / "linked.config");
  // Opening a pipe for reading waits for a writer, so a walk that took it for a source would hang.
  ASSERT_EQ(mkfifo((source / "pipe.config").c_str(), 0600), 0);
  // The data and bundle directories inside the source tree, with names the walk would refuse.
  data_dir = source / "Data";
  bundle_dir = source / "Bundles";
  EXPECT_EQ(compiled(compile()), "outside/b.config real/a.config settings.ini ");
  EXPECT_EQ(compiled(compile()), "");

  put("Textures/a.config", "a = 1");
  EXPECT_FATAL(compile(), "Assertion failed: string::is_lowercase(file)\n"
                          "Files must be lowercase strings: 'Textures/a.config'");
}

TEST_F(DataCompilerTest, BundlesAndTheSettingsBesideThem) {
  bundle_dir = out / "bundles";
  put("settings.ini", "main");
  put("config/other.ini", "other");
  put("packages/boot.package", "config = [\"a\"]\nini = [\"settings\"]");
  put("a.config", "a = 1");
  compile("config/other.ini");
  // A bundle is named by the 64-bit id of its package name without the extension, in hexadecimal:
  // at most 16 digits and the terminator, which fit in 24.
  char name[24];
  snprintf(name, sizeof name, "%llx", (unsigned long long)IdString64("packages/boot").id());
  EXPECT_TRUE(std::filesystem::exists(out / ("bundles/" + std::string(name))));
  EXPECT_EQ(out.read("bundles/settings.ini"), "main");
  EXPECT_EQ(out.read("bundles/config/other.ini"), "other");
  EXPECT_EQ(out.read("data/config/other.ini"), "other");

  // A package that lists what no source makes, or a settings file gone from the sources, stops
  // the run before anything of the last run is replaced.
  const auto before = std::filesystem::last_write_time(out / ("bundles/" + std::string(name)));
  put("packages/more.package", "texture = [\"t/a\"]");
  // A changed source gives the stopped run something to compile, so the value read at the end
  // tells whether the old result survived.
  put("a.config", "a = 2");
  EXPECT_FATAL(compile(), "packages/more.package lists texture 't/a', but no source makes it");
  std::filesystem::remove(source / "packages/more.package");
  std::filesystem::remove(source / "settings.ini");
  // No longer lists the settings resource, so the run gets past the check of package contents and
  // stops at the missing settings.ini.
  put("packages/boot.package", "config = [\"a\"]");
  EXPECT_FATAL(compile(), "Assertion failed: _source_directory.exists(name)\n"
                          "The source directory has no settings.ini, which goes beside the bundles");
  EXPECT_EQ(std::filesystem::last_write_time(out / ("bundles/" + std::string(name))), before);
  FileSystem data(String(data_dir.c_str()));
  ExplodedDatabase db(data, allocator);
  char path[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(db.find(IdString64("config"), IdString64("a")), path);
  const std::string blob = out.read("data/" + std::string(path));
  // Still 1 and not 2: the index leads to the numbered file of the last complete run, whose bytes
  // are read in place as a config value.
  EXPECT_EQ(ConstConfigValue(blob.data())["a"].to_integer(), 1);
}

}  // namespace
}  // namespace tundra
