#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/error/error.h"
#include "foundation/memory/allocator.h"

namespace tundra::test {

// Passes allocations on to a backing allocator, except one chosen allocation, which raises the
// fatal error "Out of memory" (an exception in the tests' error mode). Drives exception-safety
// tests: every allocation point of an operation is made to fail in turn.
class FailingAllocator : public Allocator {
public:
  static constexpr u32 NEVER = ~0u;

  explicit FailingAllocator(Allocator& backing) : Allocator(nullptr), _backing(&backing) {}

  // The allocation `n` from now fails (0: the next one); NEVER: none.
  void fail_after(u32 n) { _countdown = n; }

  void* allocate(u32 size, u32 align) override {
    if (_countdown == 0) {
      _countdown = NEVER;
      XERROR("Out of memory");
    }
    if (_countdown != NEVER)
      --_countdown;
    return _backing->allocate(size, align);
  }
  void deallocate(void* p) override { _backing->deallocate(p); }

private:
  Allocator* _backing;
  u32 _countdown = NEVER;
};

// Runs `attempt` with its first, second, third ... allocation failing until an attempt completes
// without a failure; `after_failure` runs after each failed attempt (to check the state). Returns
// the number of failed attempts.
template <class Attempt, class Check>
u32 fail_each_allocation(FailingAllocator& allocator, Attempt&& attempt, Check&& after_failure) {
  for (u32 n = 0;; ++n) {
    allocator.fail_after(n);
    bool failed = false;
    try {
      attempt();
    } catch (const std::runtime_error&) {
      failed = true;
    }
    allocator.fail_after(FailingAllocator::NEVER);
    if (!failed)
      return n;
    after_failure();
  }
}

// Inserts `key` into a container (by `insert(container, key)`) with each allocation failing in
// turn. After every failed attempt the container must pass its own check, hold the key exactly
// when it held it before, and hold `size` keys. Returns the number of failed attempts.
template <class Container, class Key, class Insert>
u32 insert_failing_each_allocation(FailingAllocator& allocator, Container& container, const Key& key,
                                   u32 size, Insert&& insert) {
  const bool present = container.has(key);
  return fail_each_allocation(
      allocator, [&] { insert(container, key); },
      [&] {
        container.verify();
        EXPECT_EQ(container.has(key), present);
        EXPECT_EQ(container.size(), size);
      });
}

}  // namespace tundra::test
