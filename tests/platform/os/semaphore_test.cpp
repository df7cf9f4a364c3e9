/*
 * Exercises a counting semaphore: wait takes a unit, a wait given a time gives up after it, and
 * release adds units up to a maximum. The threaded tests count successful waits in an atomic, and
 * after joining their threads use a zero-length wait to show that no unit is left over.
 */
#include "platform/os/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

TEST(Semaphore, CountsUnitsAndTimesOut) {
  Semaphore s(2, 3);
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  const u64 start = performance_counter();
  EXPECT_FALSE(s.wait(30));
  EXPECT_GE(counter_seconds(start, performance_counter()), 0.029);
  s.release(3);
  // The count was 0 before the release of 3, so it stands at the maximum and one more unit has no
  // room.
  EXPECT_FATAL(s.release(1), "Assertion failed: count <= _maximum - c\n"
                             "Semaphore released past its maximum count");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
}

TEST(Semaphore, ReleaseWakesAsManyWaitersAsUnits) {
  Semaphore s(0, 100);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      s.wait();
      ++woken;
    });
  sleep_milliseconds(20);
  EXPECT_EQ(woken.load(), 0);
  s.release(3);
  EXPECT_TRUE(test::eventually([&] { return woken.load() == 3; }));
  // Gives a wrongly woken fourth waiter time to show in the count.
  sleep_milliseconds(20);
  EXPECT_EQ(woken.load(), 3);
  s.release(1);
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(s.wait(0));
}

// Producers and consumers hammer it at once: every unit released is taken exactly once.
TEST(Semaphore, NoUnitIsLostOrTakenTwice) {
  constexpr int PER_THREAD = 20000;
  Semaphore s(0, 0x7fffffff);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < PER_THREAD; ++k)
        s.release(1);
    });
    threads.emplace_back([&] {
      for (int k = 0; k < PER_THREAD; ++k) {
        // Odd rounds block, even ones retry short timed waits, so timeouts race with releases too.
        if (k % 2)
          s.wait();
        else
          while (!s.wait(1)) {
          }
        ++taken;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(taken.load(), 2 * PER_THREAD);
  EXPECT_FALSE(s.wait(0));
}

}  // namespace
}  // namespace tundra
