#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/profiler/thread_profiler.h"
#include "platform/os/critical_section.h"
#include "tests/support/log_capture.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ThreadProfilerTest : public test::TracedTest {
protected:
  Profiler* profiler = allocator.make_new<Profiler>(allocator, nullptr);
  void TearDown() override {
    if (has_thread_profiler())
      destroy_thread_profiler(allocator);
    allocator.make_delete(profiler);
    TracedTest::TearDown();
  }
};

TEST_F(ThreadProfilerTest, EventsReachTheProfilerWhenTheOutermostScopeEnds) {
  create_thread_profiler(allocator, *profiler);
  Vector<ProfilerEvent> merged(allocator);
  {
    ProfilerScope outer("outer");
    EXPECT_EQ(profiler::scope_depth(), 1u);
    {
      ProfilerScope inner("inner");
      inner.step("first");
      inner.step("second");
      EXPECT_EQ(profiler::scope_depth(), 3u);
    }
    profiler->copy_events(merged);
    EXPECT_EQ(merged.size(), 0u);
  }
  profiler->copy_events(merged);
  struct Expected {
    u32 type;
    const char* name;
  };
  const Expected expected[] = {{0, "outer"}, {0, "inner"}, {0, "first"}, {1, "first"}, {0, "second"},
                               {1, "second"}, {1, "inner"}, {1, "outer"}};
  ASSERT_EQ(merged.size(), std::size(expected));
  for (u32 i = 0; i < merged.size(); ++i) {
    EXPECT_EQ(merged[i].type, expected[i].type) << i;
    EXPECT_STREQ(merged[i].name, expected[i].name) << i;
    EXPECT_EQ(merged[i].thread_id, u32(current_thread_id()));
    if (i > 0) {
      EXPECT_LE(merged[i - 1].counter, merged[i].counter);
    }
  }
  // The update drops them; what is left is the update's own scope.
  profiler->update();
  profiler->copy_events(merged);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_STREQ(merged[0].name, "Profiler::update");
}

// A frame that opens scopes without bound (a script calling in a loop) keeps a bounded number:
// past a thread's bound its scopes open and close unrecorded, past the frame's bound a thread's
// whole batch is dropped; what is kept stays balanced and the next update logs the count.
TEST_F(ThreadProfilerTest, ScopesPastTheBoundsAreCountedNotRecorded) {
  create_thread_profiler(allocator, *profiler);
  test::LogCapture log;
  const u32 inner = ThreadProfiler::MAX_RECORDED_SCOPES + 1000;
  {
    ProfilerScope outer("outer");
    for (u32 i = 0; i < inner; ++i) {
      ProfilerScope scope("inner");
      scope.step("step");
    }
    EXPECT_EQ(profiler::scope_depth(), 1u);
  }
  Vector<ProfilerEvent> merged(allocator);
  profiler->copy_events(merged);
  ASSERT_EQ(merged.size(), 2u * ThreadProfiler::MAX_RECORDED_SCOPES);
  u32 open = 0;
  for (const ProfilerEvent& e : merged) {
    open += e.type == ProfilerEvent::BEGIN;
    ASSERT_TRUE(e.type == ProfilerEvent::BEGIN || open-- > 0);
  }
  EXPECT_EQ(open, 0u);
  EXPECT_STREQ(merged.back().name, "outer");

  // A new outermost scope records again, until the frame holds its most events.
  Vector<ProfilerEvent> batch(allocator);
  for (u32 i = 0; i < 500; ++i) {
    batch.push_back(ProfilerEvent{ProfilerEvent::BEGIN, "job", 1, 0, 7, 0});
    batch.push_back(ProfilerEvent{ProfilerEvent::END, "job", 2, 0, 7, 0});
  }
  const u32 room = (Profiler::MAX_FRAME_EVENTS - merged.size()) / batch.size();
  for (u32 i = 0; i < room + 3; ++i)
    profiler->add_events(batch);
  profiler->copy_events(merged);
  EXPECT_EQ(merged.size(), 2u * ThreadProfiler::MAX_RECORDED_SCOPES + room * batch.size());
  profiler->update();
  // Each pass opens two scopes; the outer one and the first of them were recorded.
  const u32 dropped = 2 * inner + 1 - ThreadProfiler::MAX_RECORDED_SCOPES + 3 * 500;
  EXPECT_EQ(log.count(std::to_string(dropped) + " scopes of the last frame were not recorded"), 1u) << log.text();
  profiler->update();
  EXPECT_EQ(log.count("scopes of the last frame were not recorded"), 1u);
}

TEST_F(ThreadProfilerTest, FatalErrors) {
  EXPECT_FATAL(destroy_thread_profiler(allocator), "Assertion failed: _thread_profiler\n");
  EXPECT_FATAL(profiler::enter_scope("x"), "Assertion failed: _thread_profiler\n");
  create_thread_profiler(allocator, *profiler);
  EXPECT_FATAL(create_thread_profiler(allocator, *profiler), "Assertion failed: !_thread_profiler\n");
  EXPECT_FATAL(profiler::leave_scope(), "Assertion failed: _size > 0\n");
}

TEST_F(ThreadProfilerTest, EachThreadRecordsIntoItsOwn) {
  create_thread_profiler(allocator, *profiler);
  u32 other_id = 0;
  std::thread t([&] {
    EXPECT_FALSE(has_thread_profiler());
    create_thread_profiler(allocator, *profiler);
    other_id = u32(current_thread_id());
    { ProfilerScope s("other"); }
    destroy_thread_profiler(allocator);
  });
  t.join();
  Vector<ProfilerEvent> merged(allocator);
  profiler->copy_events(merged);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].thread_id, other_id);
  EXPECT_STREQ(merged[1].name, "other");
}

TEST_F(ThreadProfilerTest, ScopesHandedOverDuringUpdatesArriveWhole) {
  create_thread_profiler(allocator, *profiler);
  std::atomic<bool> done{false};
  std::thread t([&] {
    create_thread_profiler(allocator, *profiler);
    for (int i = 0; i < 2000; ++i) {
      ProfilerScope outer("outer");
      ProfilerScope inner("inner");
    }
    destroy_thread_profiler(allocator);
    done.store(true);
  });
  Vector<ProfilerEvent> merged(allocator);
  bool whole = true;
  while (!done.load()) {
    profiler->update();
    // Each hand-over is one outermost scope: begin outer, begin inner, end inner, end outer.
    // (The update's own scope is the main thread's.)
    profiler->copy_events(merged);
    const char* names[] = {"outer", "inner", "inner", "outer"};
    u32 n = 0;
    for (const ProfilerEvent& e : merged) {
      if (e.thread_id != u32(current_thread_id()))
        whole = whole && strcmp(e.name, names[n++ % 4]) == 0;
    }
    whole = whole && n % 4 == 0;
  }
  t.join();
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace tundra
