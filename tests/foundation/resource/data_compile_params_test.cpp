/*
 * Checks what a resource compiler leaves behind in the parameters object it works through: files
 * read become dependencies, failed existence tests become missing files, and both lists keep their
 * order and duplicates. A compiler set up on two temporary directories supplies the sources, and
 * the lists are compared after the calls that fill them. A second test constructs the compiler
 * itself, with directories that do not exist yet and with a platform it refuses.
 */
#include "foundation/resource/data_compile_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/resource/data_compiler.h"
#include "tests/support/returning_errors.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class DataCompileParamsTest : public test::TracedTest {
protected:
  test::TempDirectory source;
  test::TempDirectory data;
};

// Ends each path with a semicolon, so order and repeats show in one comparison and an empty list
// gives an empty string.
std::string joined(const Vector<String>& list) {
  std::string s;
  for (const String& p : list)
    s += std::string(p.c_str()) + ";";
  return s;
}

TEST_F(DataCompileParamsTest, ReadsAndFailedTestsAreRecorded) {
  std::filesystem::create_directories(source / "units");
  source.write("units/box.unit", "unit text");
  source.write("units/box.dae", "scene");
  source.write("units/box.material", "material");
  DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
  {
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("units/box.unit");
    EXPECT_TRUE(params.keep_debug_information());
    u32 size = 0;
    const char* text = params.read(&size);
    // Nine characters without the terminator, though the text can still be compared as a C string.
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(text, "unit text");
    EXPECT_STREQ(params.read_with_extension("dae", nullptr), "scene");
    params.read(nullptr);                                  // twice: recorded twice
    EXPECT_TRUE(params.exists("units/box.material"));      // present: not recorded
    // The extension replaces that of the source path, so this asks for units/box.physics, the same
    // file as the next call.
    EXPECT_FALSE(params.exists_with_extension("physics"));
    EXPECT_FALSE(params.exists("units/box.physics"));      // duplicates kept
    params.write_with_extension("editor", 3, "abc");       // not recorded
    EXPECT_EQ(joined(params.dependencies()), "units/box.unit;units/box.dae;units/box.unit;");
    EXPECT_EQ(joined(params.missing_files()), "units/box.physics;units/box.physics;");
    EXPECT_FATAL(params.read_file("units/none.dae", nullptr),
                 "Assertion failed: exists(file)\nFile does not exist " + source / "units/none.dae");
    // When the report returns, as in the runtime, the missing file reads as empty.
    {
      test::ReturningErrors returning;
      // Starts at a value other than zero, so the check below proves that the call stores the
      // size.
      u32 missing_size = 7;
      const char* missing = params.read_file("units/none.dae", &missing_size);
      EXPECT_STREQ(missing, "");
      EXPECT_EQ(missing_size, 0u);
    }
  }
  // The editor file lands next to its source, and no units directory appears under the data
  // directory.
  EXPECT_EQ(source.read("units/box.editor"), "abc");
  EXPECT_FALSE(std::filesystem::exists(data / "units"));
}

TEST_F(DataCompileParamsTest, CompilerChecksPlatformAndMakesItsDirectories) {
  const std::string data_dir = data / "new_data";
  const std::string bundle_dir = data / "new_bundles";
  {
    DataCompiler compiler(source.path().c_str(), data_dir.c_str(), bundle_dir.c_str(), "win32",
                          allocator);
    EXPECT_TRUE(compiler.has_bundle());
  }
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  EXPECT_TRUE(std::filesystem::is_directory(bundle_dir));
  EXPECT_FATAL(DataCompiler(source.path().c_str(), data_dir.c_str(), "", "ps3", allocator),
               "Assertion failed: _platform == \"win32\"\n");
}

}  // namespace
}  // namespace tundra
