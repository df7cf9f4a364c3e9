// The program's compile over data and bundle directories that hold links a careless or hostile
// user put there, and switch journals it cannot carry out: nothing outside the directories is
// written, moved or removed. The compile's own folders that are links are replaced by folders of
// its own; a journal it cannot carry out is set aside with one line, and the run goes on and
// leaves the directories whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "tests/support/damaged_files.h"
#include "tests/support/engine_process.h"
#include "tests/support/switch_journals.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

namespace fs = std::filesystem;

class LinkedDirectoriesCompileTest : public test::TracedTest {
protected:
  test::TempDirectory dir;
  const std::string source = dir / "source", data = dir / "data", bundles = dir / "bundles",
                    outside = dir / "outside";
  std::string output;

  LinkedDirectoriesCompileTest() {
    fs::copy(SAMPLE_SOURCE_DIR, source, fs::copy_options::recursive);
    test::make_outside(outside);
  }

  int compile() {
    return test::run_engine(BRAMBLE_PATH,
                            {"-compile", "-source-dir", source, "-data-dir", data, "-bundle-dir", bundles},
                            dir / "compile.log", &output);
  }

  // The directories read back as a program reads them, and as a clean compile of the sources
  // leaves them.
  void expect_whole() {
    EXPECT_EQ(test::fatal_message([&] {
                FileSystem files{String(data.c_str())};
                ExplodedDatabase database(files, allocator, 0);
                for (const ExplodedDatabase::Entry& e : database.entries())
                  if (e.property_mask == 0)
                    InputArchive(database.open(e.type, e.name, allocator), allocator);
              }),
              "no fatal error");
    for (const std::string& directory : {data, bundles})
      EXPECT_EQ(test::file_bytes(directory + "/settings.ini"), test::file_bytes(source + "/settings.ini"));
  }
};

// A compile's own folders made links to a folder outside: what it stages ('.staged' of the data
// and of the bundle directory) and a folder of numbered files, which the run then writes into and
// removes from (a texture compiled to other bytes takes a new number and its old file goes).
TEST_F(LinkedDirectoriesCompileTest, ItsOwnFoldersThatAreLinksAreReplacedAndNothingOutsideIsTouched) {
  const struct {
    const char* what;
    std::string link;
  } cases[] = {
      {"the data directory's staging folder", data + "/.staged"},
      {"the bundle directory's staging folder", bundles + "/.staged"},
      {"a folder of numbered files", data + "/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::remove_all(bundles);
    fs::copy(SAMPLE_SOURCE_DIR + std::string("/core/textures/white.texture"), source + "/core/textures/white.texture",
             fs::copy_options::overwrite_existing);
    ASSERT_EQ(compile(), 0) << output;
    // The folder's content goes outside with a file of the user's, and the folder becomes a link
    // to it.
    const std::string moved = outside + "/moved";
    fs::rename(c.link, moved);
    test::write_text(moved + "/kept", "the user's\n");
    fs::create_directory_symlink(moved, c.link);
    fs::copy(source + "/core/textures/checker.texture", source + "/core/textures/white.texture",
             fs::copy_options::overwrite_existing);
    const auto before = test::entries_below(outside);
    ASSERT_EQ(compile(), 0) << output;
    EXPECT_TRUE(test::entries_below(outside) == before) << "a file outside was written, moved or removed";
    EXPECT_FALSE(fs::is_symlink(c.link));
    EXPECT_TRUE(fs::is_directory(c.link));
    EXPECT_NE(output.find(c.link + " is a link"), std::string::npos) << output;
    expect_whole();
    fs::remove_all(moved);
  }
}

// A lock file of the data directory made a link to a file outside that does not exist: the run is
// refused naming the lock file, and creates nothing where the link points.
TEST_F(LinkedDirectoriesCompileTest, ALockFileThatIsALinkStopsTheRunNamingItAndCreatesNothingOutside) {
  ASSERT_EQ(compile(), 0) << output;
  for (const std::string name : {DATA_COMPILE_LOCK_FILE_NAME, DATA_REPLACEMENT_LOCK_FILE_NAME}) {
    SCOPED_TRACE(name);
    const std::string lock = data + "/" + name;
    fs::remove(lock);
    fs::create_symlink(outside + "/made" + name, lock);
    EXPECT_EQ(compile(), 255) << output;
    EXPECT_NE(output.find("Cannot lock"), std::string::npos) << output;
    EXPECT_NE(output.find(lock), std::string::npos) << output;
    EXPECT_NE(output.find("Too many levels of symbolic links"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(outside + "/made" + name));
    fs::remove(lock);
  }
  ASSERT_EQ(compile(), 0) << output;
  expect_whole();
}

class UnfinishableJournalCompileTest : public LinkedDirectoriesCompileTest,
                                       public ::testing::WithParamInterface<test::UnfinishableJournal> {};

// A journal found in the data directory that cannot be carried out: the compile sets it aside,
// saying so once, and goes on; its run leaves the directory whole, and the next compile has
// nothing to say of it.
TEST_P(UnfinishableJournalCompileTest, IsSetAsideAndTheRunPutsTheDirectoryRight) {
  ASSERT_EQ(compile(), 0) << output;
  GetParam().plant(data, outside);
  const auto before = test::entries_below(outside);
  ASSERT_EQ(compile(), 0) << output;
  test::expect_set_aside(data, output);
  EXPECT_TRUE(test::entries_below(outside) == before) << "a file outside was written, moved or removed";
  EXPECT_FALSE(fs::exists(dir / "victim"));
  expect_whole();
  ASSERT_EQ(compile(), 0) << output;
  EXPECT_EQ(test::lines_holding(output, test::SET_ASIDE_TEXT), 0u) << output;
  expect_whole();
}

INSTANTIATE_TEST_SUITE_P(Journals, UnfinishableJournalCompileTest, ::testing::ValuesIn(test::UNFINISHABLE_JOURNALS),
                         test::journal_test_name);

}  // namespace
}  // namespace tundra
