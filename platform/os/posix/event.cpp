#include "platform/os/event.h"

#include "platform/os/posix/futex.h"

namespace tundra {

// The signal is an atomic flag: set raises it, a wait takes it (an auto-reset event by an
// exchange, so exactly one waiter gets each signal). A thread that has to sleep enters its own
// futex word into the waiter list of every event it waits on, then looks at the flags once more
// and sleeps on its word; set raises the flag and wakes the word of each listed waiter, all under
// the event's lock. Flags, counts and words are sequentially consistent, so either the setter sees
// the waiter listed or the waiter sees the flag raised. A waiter never holds two event locks at
// once.
//
// A waiter that sees the flag may return and destroy the event while its setter is still inside
// set: the destructor takes the lock, so the event goes only once the setter has left it.
struct Event::Waiter {
  std::atomic<u32> word{0};
};

namespace {

constexpr u32 NO_SIGNAL = ~0u;

}  // namespace

Event::Event(Kind kind, bool signalled) : _signalled(signalled ? 1 : 0), _manual_reset(kind == MANUAL_RESET) {}

Event::~Event() {
  // A set that raised the flag this thread's wait saw may still hold the lock: wait for it to go.
  ScopedLock lock(&_lock);
}

bool Event::take_signal() {
  if (_manual_reset)
    return _signalled.load() != 0;
  return _signalled.exchange(0) != 0;
}

void Event::set() {
  ScopedLock lock(&_lock);
  // Already signalled: whoever raised it woke the waiters then listed, and later waiters see it.
  if (_signalled.exchange(1) != 0)
    return;
  if (_num_waiters.load() == 0)
    return;
  for (WaitLink* l = _waiters; l; l = l->next) {
    l->waiter->word.store(1);
    futex::wake(&l->waiter->word, 0x7fffffff);
  }
}

void Event::reset() { _signalled.store(0); }

// Waits for any of the events; returns the index of the one whose signal it took, or NO_SIGNAL
// when the time ran out (a negative timeout waits for ever).
u32 wait_for_events(Event* const* events, u32 count, i64 timeout_ms) {
  for (u32 i = 0; i < count; ++i) {
    if (events[i]->take_signal())
      return i;
  }
  if (timeout_ms == 0)
    return NO_SIGNAL;

  Event::Waiter waiter;
  Event::WaitLink links[2];
  for (u32 i = 0; i < count; ++i) {
    Event* e = events[i];
    ScopedLock lock(&e->_lock);
    links[i] = {&waiter, nullptr, e->_waiters};
    if (e->_waiters)
      e->_waiters->prev = &links[i];
    e->_waiters = &links[i];
    e->_num_waiters.fetch_add(1);
  }
  const u64 deadline = timeout_ms > 0 ? futex::deadline_after(u64(timeout_ms)) : 0;
  u32 result = NO_SIGNAL;
  for (;;) {
    // Lowered before looking, so a set after the look raises it again and the sleep returns.
    waiter.word.store(0);
    for (u32 i = 0; i < count; ++i) {
      if (events[i]->take_signal()) {
        result = i;
        break;
      }
    }
    if (result != NO_SIGNAL)
      break;
    if (timeout_ms < 0) {
      futex::wait(&waiter.word, 0);
    } else {
      timespec left;
      if (!futex::time_left(deadline, left))
        break;
      futex::wait(&waiter.word, 0, &left);
    }
  }
  for (u32 i = 0; i < count; ++i) {
    Event* e = events[i];
    ScopedLock lock(&e->_lock);
    Event::WaitLink& l = links[i];
    if (l.prev)
      l.prev->next = l.next;
    else
      e->_waiters = l.next;
    if (l.next)
      l.next->prev = l.prev;
    e->_num_waiters.fetch_sub(1);
  }
  return result;
}

void Event::wait() {
  Event* self = this;
  wait_for_events(&self, 1, -1);
}

bool Event::wait(u32 timeout_ms) {
  Event* self = this;
  return wait_for_events(&self, 1, i64(timeout_ms)) == 0;
}

u32 wait_for_either(Event& first, Event& second) {
  Event* events[2] = {&first, &second};
  return wait_for_events(events, 2, -1);
}

}  // namespace tundra
