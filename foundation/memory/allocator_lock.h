#pragma once

#include "foundation/error/error.h"
#include "platform/os/critical_section.h"

namespace tundra {

// The lock of an allocator that may be handed to a single owner. On its own the allocator
// enters its own critical section around every call (when thread-safe). While it serves one
// owner, the owner holds its own lock around every call it makes, so those calls take no lock at
// all and a request through the owner enters one lock once; readings that may come from any
// thread (the memory report's totals) enter the owner's lock.
class AllocatorLock {
public:
  explicit AllocatorLock(bool thread_safe) : _thread_safe(thread_safe) {}
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  // From now on calls run under `owner`, which the owner holds around them (null: the
  // allocator's own lock again).
  void use_owner_lock(CriticalSection* owner) { _owner = owner; }

  bool thread_safe() const { return _thread_safe; }
  // The lock that guards the allocator's state now.
  CriticalSection* guard() const { return _owner ? _owner : &_own; }
  // The lock a call must enter itself: none while an owner holds the guard.
  CriticalSection* for_call() {
    if (!_thread_safe)
      return nullptr;
    if (_owner) {
#ifndef NDEBUG
      XASSERT_MSG(_owner->owned_by_caller(), "called without its owner's lock");
#endif
      return nullptr;
    }
    return &_own;
  }

private:
  bool _thread_safe;
  CriticalSection* _owner = nullptr;
  mutable CriticalSection _own;
};

// Guards one call of an allocator (see AllocatorLock::for_call).
class CallLock : public ConditionalLock {
public:
  explicit CallLock(AllocatorLock& lock) : CallLock(lock.for_call()) {}

private:
  explicit CallLock(CriticalSection* cs) : ConditionalLock(cs != nullptr, cs) {}
};

// Guards a reading that may come from any thread: enters whichever lock guards the state now.
class ReadLock : public ConditionalLock {
public:
  explicit ReadLock(const AllocatorLock& lock) : ConditionalLock(lock.thread_safe(), lock.guard()) {}
};

}  // namespace tundra
