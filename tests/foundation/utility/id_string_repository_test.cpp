#include "foundation/utility/id_string_repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/filesystem/file_system.h"
#include "foundation/utility/id_string.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class IdStringRepositoryTest : public test::TracedTest {
protected:
  void run_with_repository(std::initializer_list<const char*> names) {
    create_id_string_repository(fs, "strings.txt", allocator);
    for (const char* name : names)
      (void)IdString64(name);
    destroy_id_string_repository();
  }

  test::TempDirectory dir;
  FileSystem fs{String(dir.path().c_str())};
};

TEST_F(IdStringRepositoryTest, RecordsEachNameOnceAcrossRuns) {
  (void)IdString64("before");  // no repository: nothing is recorded
  run_with_repository({"units/box", "unit", "units/box"});
  EXPECT_EQ(dir.read("strings.txt"), std::string("units/box\0unit\0", 15));
  // A second run starts from the file: only new names are appended. An IdString32 shares the
  // entry of the 64-bit id of its name.
  create_id_string_repository(fs, "strings.txt", allocator);
  (void)IdString32("unit");
  (void)IdString32("mesh");
  (void)IdString64("units/box");
  destroy_id_string_repository();
  EXPECT_EQ(dir.read("strings.txt"), std::string("units/box\0unit\0mesh\0", 20));
  (void)IdString64("after");
  EXPECT_EQ(dir.read("strings.txt").size(), 20u);
}

// The file changes only when saved, and then in one step: a run killed before leaves the file
// of the last save.
TEST_F(IdStringRepositoryTest, NamesReachTheFileWholeWhenSaved) {
  run_with_repository({"old"});
  create_id_string_repository(fs, "strings.txt", allocator);
  (void)IdString64("new");
  EXPECT_EQ(dir.read("strings.txt"), std::string("old\0", 4));
  save_id_string_repository();
  EXPECT_EQ(dir.read("strings.txt"), std::string("old\0new\0", 8));
  (void)IdString64("newer");
  EXPECT_EQ(dir.read("strings.txt"), std::string("old\0new\0", 8));
  destroy_id_string_repository();
  EXPECT_EQ(dir.read("strings.txt"), std::string("old\0new\0newer\0", 14));
  EXPECT_FALSE(std::filesystem::exists(dir / ".partial"));
  save_id_string_repository();  // no repository: nothing happens
}

TEST_F(IdStringRepositoryTest, TornLastNameIsCutOffBeforeAppending) {
  dir.write("strings.txt", std::string("alpha\0bet", 9));
  run_with_repository({"gamma", "alpha", "bet"});
  EXPECT_EQ(dir.read("strings.txt"), std::string("alpha\0gamma\0bet\0", 16));
}

TEST_F(IdStringRepositoryTest, LargeExistingFileIsReadWhole) {
  std::string names;
  for (int i = 0; i < 20000; ++i)
    names += "resource/name_" + std::to_string(i) + std::string(1, '\0');
  dir.write("strings.txt", names);
  run_with_repository({"resource/name_0", "resource/name_19999", "resource/name_20000"});
  EXPECT_EQ(dir.read("strings.txt"), names + std::string("resource/name_20000\0", 20));
}

// The runtime reads a run's names back so that its reports say what the ids stand for.
TEST_F(IdStringRepositoryTest, ReportsNameIdsByTheNamesReadBack) {
  dir.write("strings.txt", std::string("core/renderer\0mesh\0torn", 23));
  const IdString64 renderer("core/renderer");
  const IdString64 read_back(renderer.id()), unknown(IdString64("other").id()), torn(IdString64("torn").id());
  const IdString32 mesh_back(IdString32("mesh").id());
  const std::string renderer_id = read_back.to_string(), mesh_id = mesh_back.to_string();
  EXPECT_EQ(read_back.report_name(), renderer_id);
  load_id_string_names(fs, "strings.txt", allocator);
  // A name the program knows is written as its name alone.
  EXPECT_STREQ(read_back.report_name(), "core/renderer");
  EXPECT_STREQ(mesh_back.report_name(), "mesh");
  EXPECT_STREQ(renderer.report_name(), "core/renderer");  // an id made from its text keeps it
  EXPECT_EQ(unknown.report_name(), std::string(unknown.to_string()));
  EXPECT_EQ(torn.report_name(), std::string(torn.to_string()));  // a last name cut short is left out
  unload_id_string_names();
  EXPECT_EQ(read_back.report_name(), renderer_id);
  load_id_string_names(fs, "absent.txt", allocator);  // no file: no names
  EXPECT_EQ(read_back.report_name(), renderer_id);
}

// Read again after a compile run added names, the table names the new ids as well as the old,
// while what was read from the table it replaced stays readable; an unchanged file is not read
// again. name_text gives the name alone, as scripts show it.
TEST_F(IdStringRepositoryTest, NamesReadAgainNameWhatACompileRunAdded) {
  dir.write("strings.txt", std::string("scene/crate\0", 12));
  const IdString64 crate(IdString64("scene/crate").id());
  const IdString32 lid(IdString32("lid").id());
  const std::string lid_id = lid.to_string();
  EXPECT_EQ(std::string(crate.name_text()), std::string(crate.to_string()));
  load_id_string_names(fs, "strings.txt", allocator);
  const char* before = crate.name_text();
  EXPECT_STREQ(before, "scene/crate");
  EXPECT_EQ(std::string(lid.name_text()), lid_id);
  load_id_string_names(fs, "strings.txt", allocator);
  EXPECT_EQ(crate.name_text(), before);
  dir.write("strings.txt", std::string("scene/crate\0lid\0", 16));
  load_id_string_names(fs, "strings.txt", allocator);
  EXPECT_STREQ(lid.name_text(), "lid");
  EXPECT_STREQ(lid.report_name(), "lid");
  EXPECT_STREQ(before, "scene/crate");
  unload_id_string_names();
  EXPECT_EQ(std::string(lid.name_text()), lid_id);
}

TEST_F(IdStringRepositoryTest, OnlyOneRepositoryAtATime) {
  create_id_string_repository(fs, "strings.txt", allocator);
  EXPECT_FATAL(create_id_string_repository(fs, "strings.txt", allocator),
               "Assertion failed: _id_string_repository == 0\n");
  destroy_id_string_repository();
  EXPECT_FATAL(destroy_id_string_repository(), "Assertion failed: _id_string_repository != 0\n");
}

}  // namespace
}  // namespace tundra
