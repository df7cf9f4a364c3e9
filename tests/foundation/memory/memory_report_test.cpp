/*
 * Checks the text of the memory report, along with the digit grouping and column tracking helpers.
 * Fake allocators with fixed totals and chosen parents form small trees, and constructing one is
 * enough for the report to find it. The expected lines are built by a helper and searched for as
 * one run of text, because the real allocators of the process appear in the same report.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/collection/vector.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_report.h"
#include "foundation/utility/tab_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A named allocator that only reports a total and its parents.
class FakeAllocator : public Allocator {
public:
  FakeAllocator(const char* name, u32 total, Allocator* parent = nullptr, Allocator* second = nullptr)
      : Allocator(name), _total(total), _parent(parent), _second(second) {}
  void* allocate(u32, u32) override { return nullptr; }
  void deallocate(void*) override {}
  u32 total_allocated() override { return _total; }
  // Null parents are left out, so a fake built without any is a root and prints at depth 0.
  void add_backing_allocators(Vector<Allocator*>& out) override {
    if (_parent)
      out.push_back(_parent);
    if (_second)
      out.push_back(_second);
  }

private:
  u32 _total;
  Allocator* _parent;
  Allocator* _second;
};

// One report line: the name indented to its depth, the size right-aligned in 7 from column 60.
std::string line(int depth, const std::string& name, const std::string& kib) {
  std::string text(size_t(4 * depth), ' ');
  text += name;
  // Resizing would cut a name that runs past column 60, so only shorter text is padded.
  if (text.size() < 60)
    text.resize(60, ' ');
  // "10 235" has six characters and gets one space; the size test keeps the unsigned subtraction
  // from wrapping on longer text.
  text += std::string(kib.size() < 7 ? 7 - kib.size() : 0, ' ') + kib + " K\n";
  return text;
}

std::string report() {
  std::ostringstream out;
  print_memory_report(out);
  return out.str();
}

class MemoryReport : public test::TracedTest {};

TEST(GroupDigits, SeparatesGroupsOfThree) {
  EXPECT_STREQ(group_digits(0), "0");
  EXPECT_STREQ(group_digits(999), "999");
  // Groups after the first keep their leading zeros.
  EXPECT_STREQ(group_digits(1005), "1 005");
  EXPECT_STREQ(group_digits(1000000), "1 000 000");
  EXPECT_STREQ(group_digits(1234567), "1 234 567");
}

TEST(TabStream, TracksTheColumnThroughTabsAndNewlines) {
  std::ostringstream out;
  TabStream tabs(out);
  tabs << "ab";
  EXPECT_EQ(tabs.column(), 2);
  tabs << '\t';
  EXPECT_EQ(tabs.column(), 4);
  tabs << "\t" << 12345;
  // Tab stops are four columns apart: the second tab goes from 4 to 8, and five digits end at 13.
  // Indenting to 16 then adds three spaces.
  EXPECT_EQ(tabs.column(), 13);
  tabs.indent_to(16);
  tabs << "\nx";
  EXPECT_EQ(tabs.column(), 1);
  EXPECT_EQ(out.str(), "ab\t\t12345   \nx");
}

TEST_F(MemoryReport, PrintsTheTreeLargestFirstAndSkipsWhatIsUnderAKilobyte) {
  const char* same = "same_kind";
  FakeAllocator tiny("report_tiny", 1023);
  FakeAllocator root("report_root", 1024);
  // 10,481,612 bytes are 10,235 KiB and 972 bytes; the report drops the remainder.
  FakeAllocator big_child("report_big_child", 10481612, &root);
  FakeAllocator small_child("report_small_child", 4096, &root);
  // Siblings with one name merge into a single line with their count and sum, 1 + 2 + 3 = 6 K. The
  // sum decides the order: it goes before the 4 K child, though each alone would come after.
  FakeAllocator a(same, 1024, &root), b(same, 2048, &root), c(same, 3072, &root);
  // Both blocks stay live while the report is made, so that the allocators beneath the default one
  // have something to show.
  void* from_heap = default_allocator()->allocate(5000, 8);
  void* from_pages = default_allocator()->allocate(8192, 8);
  const std::string text = report();
  default_allocator()->deallocate(from_heap);
  default_allocator()->deallocate(from_pages);
  EXPECT_EQ(text.find("report_tiny"), std::string::npos);
  const std::string expected = line(0, "report_root", "1") + line(1, "report_big_child", "10 235") +
                               line(1, "same_kind * 3", "6") + line(1, "report_small_child", "4");
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The allocator set is there too: the default allocator with its subtree under the first of
  // its traced allocators to be printed, and only by name under the next.
  const size_t subtree = text.find("\n            generic_allocator ");
  // Twelve spaces above mean depth 3, eight here depth 2; parentheses mark a repeat, printed
  // without a size.
  const size_t again = text.find("        (generic_allocator)\n");
  EXPECT_NE(subtree, std::string::npos) << text;
  EXPECT_NE(again, std::string::npos) << text;
  EXPECT_LT(subtree, again);
}

TEST_F(MemoryReport, AnAllocatorWithTwoParentsIsPrintedOnceWithItsSubtree) {
  FakeAllocator first("report_first", 8192);
  FakeAllocator second("report_second", 4096);
  // The larger parent is printed first and so gets the full subtree; the other shows only the name
  // in parentheses.
  FakeAllocator shared("report_shared", 2048, &first, &second);
  FakeAllocator leaf("report_leaf", 1024, &shared);
  const std::string text = report();
  const std::string under_first =
      line(0, "report_first", "8") + line(1, "report_shared", "2") + line(2, "report_leaf", "1");
  const std::string under_second = line(0, "report_second", "4") + "    (report_shared)\n";
  EXPECT_NE(text.find(under_first), std::string::npos) << text;
  EXPECT_NE(text.find(under_second), std::string::npos) << text;
}

TEST_F(MemoryReport, IsLoggedAsOneCommandLine) {
  test::LogCapture capture;
  log_memory_report();
  const std::string text = capture.text();
  // A reverse search from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(text.rfind("command [] ", 0), 0u) << text;
  EXPECT_NE(text.find("debug_allocator"), std::string::npos);
}

}  // namespace
}  // namespace tundra
