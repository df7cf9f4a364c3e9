#include "platform/os/processor.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <vector>

namespace tundra {
namespace {

std::vector<int> thread_processors() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> list;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set))
      list.push_back(i);
  return list;
}

// Runs the calling thread on the processors of the list for the test's span.
class ScopedProcessors {
public:
  explicit ScopedProcessors(const std::vector<int>& list) {
    EXPECT_EQ(sched_getaffinity(0, sizeof _previous, &_previous), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i : list)
      CPU_SET(i, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
  ~ScopedProcessors() { sched_setaffinity(0, sizeof _previous, &_previous); }

private:
  cpu_set_t _previous;
};

TEST(ThreadPinningTest, PinsToTheMaskWithinTheThreadsProcessorsAndGivesThemBack) {
  const std::vector<int> all = thread_processors();
  ASSERT_FALSE(all.empty());
  const int first = all.front();
  if (first >= 32)
    GTEST_SKIP() << "no processor below 32 to pin to";
  {
    ThreadPinning pinning(1u << first);
    EXPECT_TRUE(pinning.pinned());
    EXPECT_EQ(thread_processors(), std::vector<int>{first});
    EXPECT_EQ(current_processor_number(), u32(first));
  }
  EXPECT_EQ(thread_processors(), all);
  {
    ThreadPinning none(0);
    EXPECT_FALSE(none.pinned());
    EXPECT_EQ(thread_processors(), all);
  }
}

TEST(ThreadPinningTest, AMaskOutsideTheThreadsProcessorsPinsNothing) {
  const std::vector<int> all = thread_processors();
  if (all.size() < 2 || all[1] >= 32)
    GTEST_SKIP() << "needs two processors below 32";
  // Started on the second processor only (as under taskset): a mask of the first leaves none.
  ScopedProcessors only_second({all[1]});
  {
    ThreadPinning pinning(1u << all[0]);
    EXPECT_FALSE(pinning.pinned());
    EXPECT_EQ(thread_processors(), std::vector<int>{all[1]});
  }
  // A mask of both keeps the thread where it may run; nothing to give back.
  {
    ThreadPinning pinning((1u << all[0]) | (1u << all[1]));
    EXPECT_TRUE(pinning.pinned());
    EXPECT_EQ(thread_processors(), std::vector<int>{all[1]});
  }
  EXPECT_EQ(thread_processors(), std::vector<int>{all[1]});
}

}  // namespace
}  // namespace tundra
