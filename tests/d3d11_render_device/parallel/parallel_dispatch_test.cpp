#include <string>
#include <vector>

#include "d3d11_render_device/d3d_parallel_dispatch.h"
#include "engine/renderer/render_messages.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/thread/workload.h"
#include "tests/d3d11_render_device/parallel/thread_allocator_made.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

class ParallelDispatchTest : private ThreadAllocatorMade, public TracedTest {
protected:
  void TearDown() override {
    EXPECT_EQ(thread_allocator()->allocations(), 0u);
    parts.starts.set_capacity(0);
    parts.pieces.set_capacity(0);
    TracedTest::TearDown();
  }
  // Cuts the entries as the dispatch does: the job manager's default split of a workload of
  // that many items.
  void cut(const std::vector<SortEntry>& entries) {
    Workload workload("parallel_dispatch_job", 0);
    workload.set_count(u32(entries.size()));
    const WorkloadSplit split(workload);
    find_part_starts(entries.data(), u32(entries.size()), split.chunk_size(), parts);
    EXPECT_EQ(parts.count(), split.num_chunks());
  }

  // The message types a part runs: its start's pieces, then its own entries.
  std::vector<u32> part_messages(const std::vector<SortEntry>& entries, u32 part) const {
    std::vector<u32> types;
    const auto walk = [&](const SortEntry& e) {
      if (e.context)
        e.context->for_each_message(e.offset, e.offset + e.size,
                                    [&](const CommandStream::Header& h, const u8*) { types.push_back(h.type); });
    };
    const PartStart& start = parts.starts[part];
    for (u32 i = 0; i < start.piece_count; ++i)
      walk(parts.pieces[start.first_piece + i]);
    for (u32 i = 0; i < parts.entry_count(part); ++i)
      walk(entries[parts.first_entry(part) + i]);
    return types;
  }

  DispatchParts parts{allocator};
};

// Entries keyed by their index, the listed ones scopes.
std::vector<SortEntry> entries_with_scopes(u32 n, const std::vector<u32>& scopes) {
  std::vector<SortEntry> entries(n);
  for (u32 i = 0; i < n; ++i)
    entries[i] = SortEntry{i64(i), nullptr, 0, 0, false};
  for (u32 s : scopes)
    entries[s].scope = true;
  return entries;
}

TEST_F(ParallelDispatchTest, PartsAndTheirStartEntries) {
  constexpr i64 NONE = -1;  // the empty scope entry
  struct Case {
    u32 n;
    std::vector<u32> scopes;
    u32 chunk_size;
    std::vector<u32> sizes;      // every part's entry count, or the first and the last when longer
    std::vector<i64> starts;     // every part's start entry key, or empty for the rule alone
  };
  const Case cases[] = {
      {0, {}, 20, {}, {}},
      {19, {0}, 20, {19}, {NONE}},
      {20, {0}, 20, {20}, {NONE}},
      {45, {0}, 20, {20, 20, 5}, {NONE, 0, 0}},
      {45, {}, 20, {20, 20, 5}, {NONE, NONE, NONE}},
      {400, {0}, 20, {20, 20}, {}},
      {1000, {0}, 50, {50, 50}, {}},
      // A part starting on a scope entry takes that entry.
      {45, {0, 20}, 20, {20, 20, 5}, {NONE, 20, 20}},
      {45, {0, 40}, 20, {20, 20, 5}, {NONE, 0, 40}},
      // The last scope since the previous part began, else the previous part's start.
      {45, {5, 15, 25}, 20, {20, 20, 5}, {NONE, 15, 25}},
      {100, {30, 41, 60}, 20, {20, 20}, {NONE, NONE, 30, 60, 60}},
      {1000, {3, 420, 999}, 50, {50, 50}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<SortEntry> entries = entries_with_scopes(c.n, c.scopes);
    cut(entries);
    const std::string what = std::to_string(c.n) + " entries";
    EXPECT_EQ(parts.chunk_size, c.chunk_size) << what;
    EXPECT_EQ(parts.count(), c.n / c.chunk_size + (c.n % c.chunk_size ? 1 : 0)) << what;
    if (parts.count() == 0) {
      EXPECT_EQ(parts.pieces.size(), 0u) << what;
      continue;
    }
    EXPECT_EQ(parts.entry_count(0), c.sizes.front()) << what;
    EXPECT_EQ(parts.entry_count(parts.count() - 1), c.sizes.back()) << what;
    if (c.sizes.size() == parts.count()) {
      for (u32 p = 0; p < parts.count(); ++p)
        EXPECT_EQ(parts.entry_count(p), c.sizes[p]) << what << ", part " << p;
    }
    u32 covered = 0;
    for (u32 p = 0; p < parts.count(); ++p) {
      EXPECT_EQ(parts.first_entry(p), covered) << what << ", part " << p;
      covered += parts.entry_count(p);
      // The last scope at or before the part's first entry, found from the start of the list.
      i64 expected = NONE;
      for (u32 i = 0; i <= parts.first_entry(p); ++i)
        if (entries[i].scope)
          expected = i;
      if (p == 0)
        expected = NONE;
      if (!c.starts.empty()) {
        EXPECT_EQ(c.starts[p], expected) << what << ", part " << p;
      }
      const SortEntry& start = parts.starts[p].entry;
      EXPECT_TRUE(start.scope) << what << ", part " << p;
      if (expected == NONE) {
        EXPECT_EQ(start.key, 0) << what << ", part " << p;
        EXPECT_EQ(start.context, nullptr) << what << ", part " << p;
        EXPECT_EQ(start.size, 0u) << what << ", part " << p;
      } else {
        EXPECT_EQ(start.key, expected) << what << ", part " << p;
      }
    }
    EXPECT_EQ(covered, c.n) << what;
  }
}

// A scope that clears and spans a part boundary sets its targets and viewports again where the
// later parts begin, but clears only once, in the part that holds it; a part beginning on a
// clearing scope clears once too, through its own first entry.
TEST_F(ParallelDispatchTest, StartEntriesRunWithoutTheirClears) {
  using namespace render_command;
  RenderContext* context = allocator.make_new<RenderContext>(allocator);
  const ViewportRect viewport{0.f, 0.f, 1.f, 1.f, 0.f, 1.f};
  const auto scope = [&](u64 key, std::initializer_list<u32> commands) {
    context->begin_state_scope(key);
    for (u32 c : commands) {
      if (c == SET_RENDER_TARGET)
        context->set_render_target(0, nullptr);
      else if (c == SET_VIEWPORTS)
        context->set_viewports(1, &viewport);
      else
        context->clear(CLEAR_COLOR);
    }
    context->end_state_scope();
    return context->sort_entries().back();
  };
  // Entry 10 clears between its state commands and spans parts 0 and 1; entry 40, the first of
  // part 2, begins and ends with a clear and spans part 3; entry 70 only clears and is part 4's
  // start.
  std::vector<SortEntry> entries = entries_with_scopes(100, {});
  entries[10] = scope(10, {SET_RENDER_TARGET, CLEAR, SET_VIEWPORTS, CLEAR});
  entries[40] = scope(40, {CLEAR, SET_RENDER_TARGET, CLEAR, CLEAR, SET_VIEWPORTS, CLEAR});
  entries[70] = scope(70, {CLEAR});
  cut(entries);
  ASSERT_EQ(parts.count(), 5u);

  const std::vector<std::vector<u32>> expected = {
      {SET_RENDER_TARGET, CLEAR, SET_VIEWPORTS, CLEAR},
      {SET_RENDER_TARGET, SET_VIEWPORTS},
      {SET_RENDER_TARGET, SET_VIEWPORTS, CLEAR, SET_RENDER_TARGET, CLEAR, CLEAR, SET_VIEWPORTS, CLEAR},
      {SET_RENDER_TARGET, SET_VIEWPORTS, CLEAR},
      {},
  };
  for (u32 p = 0; p < parts.count(); ++p)
    EXPECT_EQ(part_messages(entries, p), expected[p]) << "part " << p;
  // The record keeps the scope entry itself; only the pieces leave the clears out.
  EXPECT_EQ(parts.starts[1].entry.offset, entries[10].offset);
  EXPECT_EQ(parts.starts[1].entry.size, entries[10].size);
  EXPECT_EQ(parts.starts[4].entry.key, 70);
  EXPECT_EQ(parts.starts[4].piece_count, 0u);
  for (u32 i = 0; i < parts.pieces.size(); ++i)
    EXPECT_TRUE(parts.pieces[i].scope) << "piece " << i;
  allocator.make_delete(context);
}

}  // namespace
}  // namespace tundra::test
