/*
 * Feeds scripted sequences of reports, added counts and flushes to a RepeatedReports rule and
 * compares the lines that come out, in order, with the expected ones. lines_of plays a sequence on
 * a fresh rule and passes in the steps' own times, so nothing waits and no state carries over
 * between cases. A table covers when a repeat is counted, when its count comes due and when the
 * report is written whole again. A second test uses more reports than the rule has slots to see
 * which one loses its place.
 */
#include "foundation/error/repeated_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundra {
namespace {

// One step of a sequence at a time (seconds): a report ('r', written whole or counted), counts
// another counted ('a', `times` more), a frame's flush of the counts that are due ('f') or the
// flush of every count ('F'). A report's text is "level system words".
struct Step {
  f64 at;
  char op;
  std::string report;
  u64 times = 0;
};

// Counts still waiting when the steps run out are not in the result: a sequence must flush them to
// show them.
std::vector<std::string> lines_of(const std::vector<Step>& steps) {
  RepeatedReports rule;
  std::vector<std::string> lines;
  RepeatedReports::Counts out;
  for (const Step& s : steps) {
    // A flush step has an empty report: level_end is then npos, level_end + 1 wraps round to 0,
    // and the cuts below yield empty texts instead of throwing. The words are all that follows the
    // second space, so they may hold spaces and newlines.
    const size_t level_end = s.report.find(' '), system_end = s.report.find(' ', level_end + 1);
    const std::string level = s.report.substr(0, level_end), system = s.report.substr(level_end + 1,
                                                                                      system_end - level_end - 1);
    const std::string words = system_end == std::string::npos ? "" : s.report.substr(system_end + 1);
    const u64 key = RepeatedReports::key(level.c_str(), system.c_str(), words.c_str());
    bool whole = false;
    if (s.op == 'r')
      whole = rule.take(key, level.c_str(), system.c_str(), words.c_str(), s.at, out);
    else if (s.op == 'a')
      rule.add(key, level.c_str(), system.c_str(), words.c_str(), s.times, s.at, out);
    else
      rule.flush(s.at, s.op == 'F', out);
    // The counts go before the report that brought them out. out is not cleared between steps, so
    // each call must leave only its own counts in it, or old lines would show up again.
    for (u32 i = 0; i < out.size; ++i) {
      char text[400];
      RepeatedReports::count_text(out.counts[i], text, sizeof text);
      lines.push_back(std::string(out.counts[i].level) + " " + out.counts[i].system + " " + text);
    }
    if (whole)
      lines.push_back(s.report);
  }
  return lines;
}

TEST(RepeatedReports, ARepeatIsCountedAndItsCountWrittenInOrder) {
  const std::string A = "error R render fails", B = "error R update fails";
  // Two spans of a second are at work. A report is counted while it was last heard less than a
  // second ago: 0, 0.75, 1.5 gives two repeats, but 0.5 then 2.0 is written whole. A count comes
  // due a second after its first repeat: in the flood, the one begun at 0.25 is written by the
  // report at 1.5 with 3 repeats, and that report begins the next, written by the frame at 2.5
  // with 2.
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"once", {{0, 'r', A}, {5, 'F', ""}}, {A}},
      {"again within the second: counted, written at the end",
       {{0, 'r', A}, {0.1, 'r', A}, {0.2, 'r', A}, {0.3, 'F', ""}},
       {A, A + " (repeated 2 more times)"}},
      {"one more", {{0, 'r', A}, {0.5, 'r', A}, {0.6, 'F', ""}}, {A, A + " (repeated 1 more time)"}},
      {"another report written: the count first",
       {{0, 'r', A}, {0.5, 'r', A}, {0.6, 'r', B}, {0.7, 'F', ""}},
       {A, A + " (repeated 1 more time)", B}},
      {"two floods taking turns are each counted",
       {{0, 'r', A}, {0.1, 'r', B}, {0.2, 'r', A}, {0.3, 'r', B}, {0.4, 'r', A}, {0.5, 'F', ""}},
       {A, B, A + " (repeated 2 more times)", B + " (repeated 1 more time)"}},
      {"a flood writes its count once a second, at a report or a frame",
       {{0, 'r', A}, {0.25, 'r', A}, {0.75, 'r', A}, {1.0, 'r', A}, {1.5, 'r', A}, {2.0, 'f', ""}, {2.25, 'r', A},
        {2.5, 'f', ""}, {2.75, 'F', ""}},
       {A, A + " (repeated 3 more times)", A + " (repeated 2 more times)"}},
      {"a frame's flush before the count is a second old writes nothing",
       {{0, 'r', A}, {0.25, 'r', A}, {1.0, 'f', ""}, {1.25, 'f', ""}},
       {A, A + " (repeated 1 more time)"}},
      {"quiet for a second: written whole again, after its count",
       {{0, 'r', A}, {0.5, 'r', A}, {2.0, 'r', A}, {2.1, 'F', ""}},
       {A, A + " (repeated 1 more time)", A}},
      {"a second after the first, but soon after the last: still counted",
       {{0, 'r', A}, {0.75, 'r', A}, {1.5, 'r', A}, {1.75, 'F', ""}},
       {A, A + " (repeated 2 more times)"}},
      {"another level or system is another report",
       {{0, 'r', "error R x"}, {0.1, 'r', "warning R x"}, {0.2, 'r', "error S x"}, {0.3, 'r', "error R x"},
        {0.4, 'F', ""}},
       {"error R x", "warning R x", "error S x", "error R x (repeated 1 more time)"}},
      {"a count names the first line",
       {{0, 'r', "error Lua boom\nstack traceback:\n\tx"}, {0.1, 'r', "error Lua boom\nstack traceback:\n\tx"},
        {0.2, 'r', "error Lua boom\nstack traceback:\n\ty"}, {0.3, 'F', ""}},
       {"error Lua boom\nstack traceback:\n\tx", "error Lua boom (repeated 1 more time)",
        "error Lua boom\nstack traceback:\n\ty"}},
      {"counts of another's: added to the live report's",
       {{0, 'r', A}, {0.1, 'a', A, 5}, {0.2, 'r', A}, {0.3, 'a', A, 0}, {0.4, 'F', ""}},
       {A, A + " (repeated 6 more times)"}},
      {"counts of a report not live: written at once",
       {{0, 'a', A, 3}, {0.1, 'r', A}, {2.0, 'a', A, 2}, {2.1, 'F', ""}},
       {A + " (repeated 3 more times)", A, A + " (repeated 2 more times)"}},
      {"an empty words", {{0, 'r', "warning R "}, {0.1, 'r', "warning R "}, {0.2, 'F', ""}},
       {"warning R ", "warning R  (repeated 1 more time)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(c.steps), c.lines) << c.what;
}

// Past the reports it tells apart, a new one takes the place of the one heard from least recently:
// that one is written whole again when it comes back, the others are still counted.
TEST(RepeatedReports, ANewReportPastTheSlotsTakesTheLeastRecentOnesPlace) {
  std::vector<Step> steps;
  std::vector<std::string> lines;
  const auto report = [](u32 i) { return "warning R report " + std::to_string(i); };
  // One report more than there are slots, so the last one pushes out report 0, the oldest.
  for (u32 i = 0; i <= RepeatedReports::SLOTS; ++i) {
    steps.push_back({0.01 * i, 'r', report(i)});
    lines.push_back(report(i));
  }
  steps.push_back({0.5, 'r', report(RepeatedReports::SLOTS)});
  steps.push_back({0.5, 'r', report(1)});
  // Only 0.6 seconds after it was first written, report 0 comes out whole because its slot was
  // taken. It brings out the two waiting counts first, which leaves nothing for the final flush.
  steps.push_back({0.6, 'r', report(0)});
  lines.push_back(report(RepeatedReports::SLOTS) + " (repeated 1 more time)");
  lines.push_back(report(1) + " (repeated 1 more time)");
  lines.push_back(report(0));
  steps.push_back({0.7, 'F', ""});
  EXPECT_EQ(lines_of(steps), lines);
}

}  // namespace
}  // namespace tundra
