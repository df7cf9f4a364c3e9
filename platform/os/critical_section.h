#pragma once

#include <atomic>

#include "foundation/utility/types.h"

namespace tundra {

// A recursive lock that spins a while before it sleeps. The owning thread may enter again; it
// must leave as often as it entered. Every lock of the engine is one of these, with 4000 spins.
class CriticalSection {
public:
  static constexpr u32 DEFAULT_SPIN_COUNT = 4000;

  explicit CriticalSection(u32 spin_count = DEFAULT_SPIN_COUNT);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter();
  bool try_enter();
  void leave();
  // True when the calling thread holds the lock.
  bool owned_by_caller() const;

private:
  void acquire_slow();

  // 0 free, 1 held, 2 held and somebody may sleep on it.
  std::atomic<u32> _state{0};
  std::atomic<u64> _owner{0};
  u32 _recursion = 0;
  u32 _spin_count;
};

// Enters on construction, leaves on destruction unless released early.
class ScopedLock {
public:
  explicit ScopedLock(CriticalSection* cs) : _cs(cs), _released(false) { _cs->enter(); }
  ~ScopedLock() {
    if (!_released)
      _cs->leave();
  }
  void release() {
    if (!_released) {
      _released = true;
      _cs->leave();
    }
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

private:
  CriticalSection* _cs;
  bool _released;
};

// Enters only when the owner is thread-safe; leaves only if it entered.
class ConditionalLock {
public:
  ConditionalLock(bool thread_safe, CriticalSection* cs) : _locked(thread_safe), _cs(cs) {
    if (_locked)
      _cs->enter();
  }
  ~ConditionalLock() {
    if (_locked)
      _cs->leave();
  }
  ConditionalLock(const ConditionalLock&) = delete;
  ConditionalLock& operator=(const ConditionalLock&) = delete;

private:
  bool _locked;
  CriticalSection* _cs;
};

// A process-unique, non-zero id of the calling thread (the kernel's thread id).
u64 current_thread_id();

}  // namespace tundra
