#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A report's rule is the text of the condition the code checked: the checking macros make it from
// their condition's tokens (#cond), and no other text converts to one. What is left to prove is
// that no code hands the rule maker anything but a condition made text: a hand-written copy
// beside the condition is what drifted from it before.
namespace {

TEST(RulesInCode, EveryRuleIsAConditionMadeTextByAMacro) {
  const std::string maker = std::string("Rule::") + "of_condition(";
  std::vector<std::string> hand_written;
  size_t makers = 0;
  for (const char* directory : {"foundation", "platform", "engine", "application", "d3d11_render_device", "game",
                                "job_modules", "fuzz", "tests", "bench"}) {
    const std::filesystem::path root = std::filesystem::path(TUNDRA_SOURCE_ROOT) / directory;
    if (!std::filesystem::exists(root))
      continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".inl"))
        continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      for (size_t at = text.find(maker); at != std::string::npos; at = text.find(maker, at + 1)) {
        const size_t line_start = text.rfind('\n', at) + 1;
        const std::string line = text.substr(line_start, text.find('\n', at) - line_start);
        if (line.find("static constexpr Rule") != std::string::npos)
          continue;  // the maker's own declaration
        ++makers;
        if (text[at + maker.size()] != '#')
          hand_written.push_back(entry.path().string() + ": " + line);
      }
    }
  }
  EXPECT_GT(makers, 0u) << "the rule maker was not found under " << TUNDRA_SOURCE_ROOT;
  for (const std::string& site : hand_written)
    ADD_FAILURE() << "a rule that is not its condition's own text: " << site;
}

}  // namespace
