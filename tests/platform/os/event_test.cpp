#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "tests/support/eventually.h"

namespace tundra {
namespace {

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSignalled) {
  Event e(Event::MANUAL_RESET);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      e.wait();
      ++woken;
    });
  sleep_milliseconds(20);
  EXPECT_EQ(woken.load(), 0);
  e.set();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(0));
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Event e(Event::AUTO_RESET);
  std::atomic<int> woken{0};
  std::thread a([&] {
    e.wait();
    ++woken;
  });
  std::thread b([&] {
    e.wait();
    ++woken;
  });
  sleep_milliseconds(20);
  e.set();
  EXPECT_TRUE(test::eventually([&] { return woken.load() == 1; }));
  sleep_milliseconds(20);
  EXPECT_EQ(woken.load(), 1);
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  // Both signals were taken by the waiters.
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, AutoResetSignalWithoutWaiterStaysForTheNextWait) {
  Event e(Event::AUTO_RESET);
  e.set();
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));
  Event initially(Event::AUTO_RESET, true);
  EXPECT_TRUE(initially.wait(10));
  EXPECT_FALSE(initially.wait(10));
}

TEST(Event, WaitForEitherTakesOnlyTheReturnedSignal) {
  Event first(Event::AUTO_RESET);
  Event second(Event::AUTO_RESET);
  first.set();
  second.set();
  EXPECT_EQ(wait_for_either(first, second), 0u);
  EXPECT_EQ(wait_for_either(first, second), 1u);
  EXPECT_FALSE(first.wait(0));
  EXPECT_FALSE(second.wait(0));

  // A set from another thread wakes a wait that is already asleep on both.
  for (u32 which = 0; which < 2; ++which) {
    std::thread t([&] {
      sleep_milliseconds(20);
      (which == 0 ? first : second).set();
    });
    EXPECT_EQ(wait_for_either(first, second), which);
    t.join();
  }
}

TEST(Event, ManyRacingSetsAndWaitsLoseNoSignal) {
  // Producer sets an auto-reset event once per item after publishing it; the consumer must see
  // every item although sets and waits race.
  Event e(Event::AUTO_RESET);
  Event other(Event::MANUAL_RESET);
  std::atomic<u32> produced{0};
  constexpr u32 N = 20000;
  std::thread producer([&] {
    for (u32 i = 0; i < N; ++i) {
      produced.fetch_add(1);
      e.set();
    }
  });
  u32 consumed = 0;
  while (consumed < N) {
    if (produced.load() > consumed) {
      consumed = produced.load();
      continue;
    }
    wait_for_either(other, e);
  }
  producer.join();
  EXPECT_EQ(consumed, N);
}

// A waiter may free the event as soon as its wait returns, while the setter is still inside set:
// set must be done with the event by then. Each round a fresh event on the heap is set by one
// thread while the other waits on it (sometimes already asleep, sometimes not yet) and deletes it
// at once; the sanitizers see any touch of the freed event.
TEST(Event, AWaiterMayFreeTheEventAsSoonAsItsWaitReturns) {
  constexpr u32 ROUNDS = 20000;
  for (const Event::Kind kind : {Event::AUTO_RESET, Event::MANUAL_RESET}) {
    std::atomic<Event*> current{nullptr};
    std::atomic<u32> done{0};
    std::thread setter([&] {
      for (u32 round = 0; round < ROUNDS; ++round) {
        Event* e;
        while (!(e = current.exchange(nullptr)))
          std::this_thread::yield();
        e->set();
      }
    });
    for (u32 round = 0; round < ROUNDS; ++round) {
      Event* e = new Event(kind);
      current.store(e);
      // Every few rounds the waiter goes to sleep first, so the setter has a waiter to wake.
      if (round % 4 == 0)
        std::this_thread::yield();
      EXPECT_TRUE(e->wait(60000));
      delete e;
      done.fetch_add(1);
    }
    setter.join();
    EXPECT_EQ(done.load(), ROUNDS);
  }
}

}  // namespace
}  // namespace tundra
