#pragma once

#include <atomic>

#include "foundation/utility/types.h"
#include "platform/os/critical_section.h"

namespace tundra {

// A flag that threads wait on. A manual-reset event stays signalled until reset and releases
// every waiter; an auto-reset event releases one waiter and turns unsignalled as that waiter
// returns (a set with nobody waiting stays until the next wait takes it).
//
// A waiter may destroy the event as soon as its wait returned: destruction waits until a set
// still running on another thread has left the event. Every other set and wait must be over.
class Event {
public:
  enum Kind : u32 { AUTO_RESET = 0, MANUAL_RESET = 1 };

  explicit Event(Kind kind, bool signalled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Blocks until signalled.
  void wait();
  // True when the event was signalled within the time; a timeout of 0 only tests it. Both
  // take an auto-reset event's signal when they find it.
  bool wait(u32 timeout_ms);

  // A waiting thread's entry in the events it waits on (implementation detail).
  struct Waiter;
  struct WaitLink {
    Waiter* waiter;
    WaitLink* prev;
    WaitLink* next;
  };

private:
  friend u32 wait_for_either(Event& first, Event& second);
  friend u32 wait_for_events(Event* const* events, u32 count, i64 timeout_ms);

  // Takes the signal if there is one (leaves a manual-reset event signalled).
  bool take_signal();

  std::atomic<u32> _signalled;
  std::atomic<u32> _num_waiters{0};
  // Guards the waiter list only; the signal itself is an atomic flag.
  CriticalSection _lock{64};
  WaitLink* _waiters = nullptr;
  bool _manual_reset;
};

// Blocks until either event is signalled and returns its index (0 for first, 1 for second; first
// when both are). Only the returned event's signal is taken.
u32 wait_for_either(Event& first, Event& second);

}  // namespace tundra
