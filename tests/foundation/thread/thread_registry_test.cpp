/*
 * Starts threads through a ThreadRegistry and checks what is listed while they run and after they
 * end. The fixture creates the registry on the test's own thread, so one entry exists from the
 * start and a count of 1 means the created threads have unlisted themselves.
 */
#include "foundation/thread/thread_registry.h"

#include "platform/os/event.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra {
namespace {

using ThreadRegistryTest = test::ThreadTest;

TEST_F(ThreadRegistryTest, TheCreatorIsListedAsMain) {
  EXPECT_EQ(registry.size(), 1u);
  const String name = registry.thread_name(u32(current_thread_id()));
  EXPECT_STREQ(name.c_str(), "main");
  EXPECT_EQ(registry.thread_handle(u32(current_thread_id())), nullptr);
  // Unknown ids.
  EXPECT_EQ(registry.thread_handle(0), invalid_thread_handle());
  const String none = registry.thread_name(0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.is_dynamic());
}

struct Held {
  Event release{Event::MANUAL_RESET};
  Event started{Event::MANUAL_RESET};
};

void held_entry(void* data) {
  Held* h = static_cast<Held*>(data);
  h->started.set();
  h->release.wait();
}

TEST_F(ThreadRegistryTest, AThreadIsListedWhileItsEntryRunsAndItsHandleOutlivesIt) {
  Held held;
  const u32 id = registry.create_thread("loader thread with a long name", held_entry, &held);
  ASSERT_TRUE(held.started.wait(60000));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_STREQ(registry.thread_name(id).c_str(), "loader thread with a long name");
  char system_name[32];
  thread_name(id, system_name, sizeof system_name);
  // Linux limits a thread name to 15 characters plus the terminator, so the system's copy is cut
  // while the registry keeps the full text.
  EXPECT_STREQ(system_name, "loader thread w");
  // Taken before the release, because the id can no longer be looked up once the thread has ended.
  ThreadHandle h = registry.thread_handle(id);
  ASSERT_NE(h, invalid_thread_handle());
  held.release.set();
  registry.wait_for_exit(h);
  EXPECT_EQ(registry.thread_handle(id), invalid_thread_handle());
  EXPECT_EQ(registry.size(), 1u);
  // Still valid after the end, any number of times.
  registry.wait_for_exit(h);
}

void returns_at_once(void*) {}

TEST_F(ThreadRegistryTest, AThreadWhoseEntryReturnsAtOnceStillUnlistsItself) {
  for (int i = 0; i < 20; ++i) {
    registry.create_thread("brief", returns_at_once, nullptr);
    // The thread may be gone before a handle could be fetched, so the test polls the count instead
    // of waiting for an exit.
    EXPECT_TRUE(test::eventually([&] { return registry.size() == 1; })) << i;
  }
}

TEST_F(ThreadRegistryTest, RemovingUnknownIdsChangesNothing) {
  registry.remove(0);
  EXPECT_EQ(registry.size(), 1u);
  registry.remove(u32(current_thread_id()));
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace tundra
