// The program started on a data directory whose switch journal (what a killed compile left to put
// in place) cannot be carried out: it sets the journal aside with one line on its log, boots on
// the directory as it is, and writes, moves or removes nothing outside it; the next start finds
// nothing to say.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/engine_console.h"
#include "tests/support/sample_data.h"
#include "tests/support/switch_journals.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

namespace fs = std::filesystem;

class UnfinishableJournalStartTest : public test::TracedTest,
                                     public ::testing::WithParamInterface<test::UnfinishableJournal> {
protected:
  UnfinishableJournalStartTest() : sample(test::SampleData::get()) {}

  // Starts the program on the directory, asks its console for help and ends it; its output.
  std::string boot(const std::string& data, const std::string& log) {
    test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", data, "-ini", "switch"}, log);
    auto client = test::connect_console(p);
    EXPECT_TRUE(client) << p.output();
    if (client) {
      client->write("{\"type\": \"command\", \"command\": \"help\"}\n");
      EXPECT_EQ(test::read_command_replies(*client, 1).rfind("editor ", 0), 0u) << p.output();
      client.reset();
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
    return p.output();
  }

  const test::SampleData& sample;
  test::TempDirectory dir;
};

TEST_P(UnfinishableJournalStartTest, IsSetAsideAndTheProgramBootsOnTheDirectoryAsItIs) {
  ASSERT_EQ(sample.status, 0) << sample.output;
  const std::string data = dir / "data", outside = dir / "outside";
  fs::copy(sample.data, data, fs::copy_options::recursive);
  test::write_text(data + "/switch.ini", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                         "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  test::make_outside(outside);
  GetParam().plant(data, outside);
  const auto outside_before = test::entries_below(outside);
  const std::string settings = test::file_bytes(data + "/settings.ini");

  const std::string first = boot(data, dir / "first.log");
  test::expect_set_aside(data, first);
  EXPECT_TRUE(test::entries_below(outside) == outside_before) << "a file outside was written, moved or removed";
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(test::file_bytes(data + "/settings.ini"), settings);
  // Said once: the next start finds no journal.
  EXPECT_EQ(test::lines_holding(boot(data, dir / "second.log"), test::SET_ASIDE_TEXT), 0u);
}

INSTANTIATE_TEST_SUITE_P(Journals, UnfinishableJournalStartTest, ::testing::ValuesIn(test::UNFINISHABLE_JOURNALS),
                         test::journal_test_name);

}  // namespace
}  // namespace tundra
