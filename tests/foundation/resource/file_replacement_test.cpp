// A directory switch finished by whoever finds its journal: a journal a switch wrote is carried
// out; one that cannot be is set aside under a name of its own, said once, and nothing outside the
// directory is written, moved or removed. The shipped program's and compiler's own tests of the
// same table are in tests/game; these run the table in milliseconds.
#include "foundation/resource/file_replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/switch_journals.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

namespace fs = std::filesystem;

class DirectorySwitchTest : public test::TracedTest {
protected:
  DirectorySwitchTest() {
    fs::create_directories(data);
    test::write_text(data + "/settings.ini", "old\n");
    test::make_outside(outside);
  }

  test::TempDirectory dir;
  const std::string data = dir / "data", outside = dir / "outside";
  FileSystem files{String(data.c_str())};
};

TEST_F(DirectorySwitchTest, AJournalASwitchWroteIsCarriedOut) {
  test::stage_x(data);
  test::write_text(data + "/.switch", ".staged/x\nsub/dir/settings.ini\n.staged/gone\nsettings.ini\nend\n");
  EXPECT_EQ(finish_switch(files, allocator), SwitchEnd::FINISHED);
  EXPECT_EQ(test::file_bytes(data + "/sub/dir/settings.ini"), "staged x\n");
  EXPECT_EQ(test::file_bytes(data + "/settings.ini"), "old\n");  // moved before: already in place
  EXPECT_FALSE(switch_pending(files));
  EXPECT_EQ(finish_switch(files, allocator), SwitchEnd::NO_JOURNAL);
}

class UnfinishableJournalTest : public DirectorySwitchTest,
                                public ::testing::WithParamInterface<test::UnfinishableJournal> {};

TEST_P(UnfinishableJournalTest, IsSetAsideOnceAndMovesNothing) {
  GetParam().plant(data, outside);
  const auto before = test::entries_below(outside);
  test::LogCapture log;
  EXPECT_EQ(finish_switch(files, allocator), SwitchEnd::SET_ASIDE);
  test::expect_set_aside(data, log.text());
  EXPECT_TRUE(test::entries_below(outside) == before) << "a file outside was written, moved or removed";
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(test::file_bytes(data + "/settings.ini"), "old\n");
  // The name taken, the next goes beside it.
  test::write_text(data + "/.switch", "cut short\n");
  EXPECT_EQ(finish_switch(files, allocator), SwitchEnd::SET_ASIDE);
  EXPECT_TRUE(fs::exists(fs::symlink_status(data + "/" + test::ASIDE_NAME + ".2")));
  EXPECT_EQ(finish_switch(files, allocator), SwitchEnd::NO_JOURNAL);
}

INSTANTIATE_TEST_SUITE_P(Journals, UnfinishableJournalTest, ::testing::ValuesIn(test::UNFINISHABLE_JOURNALS),
                         test::journal_test_name);

}  // namespace
}  // namespace tundra
