#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The processors this process may run on (its affinity set), at least 1.
u32 processor_count();

// The processors the process was started on (the affinity set of its first thread as the program
// loaded, before any thread of its own ran), at least 1.
u32 start_processor_count();

// Puts every thread of the process that may run on a processor outside those the process was
// started on back onto them (onto those of its own set that are among them). System libraries
// start threads that choose their own processors: Mesa's shader cache runs its threads on every
// processor of the machine, so that a program started on two of eight (taskset, a container's
// share) would run on all eight.
void confine_threads_to_start_processors();

// The processor the calling thread runs on at this moment.
u32 current_processor_number();

// Keeps the calling thread on the processors of a mask (bit i: processor i) that it may already
// run on while it lives, and gives the thread its previous processors back at its end. A mask that
// leaves none of them (or 0) pins nothing: a process started on a few processors (taskset) is
// never moved off them.
class ThreadPinning {
public:
  explicit ThreadPinning(u32 mask);
  ~ThreadPinning();
  ThreadPinning(const ThreadPinning&) = delete;
  ThreadPinning& operator=(const ThreadPinning&) = delete;

  // Whether the thread runs only on processors of the mask.
  bool pinned() const { return _pinned; }

private:
  // The thread's previous processor set, as the system stores one.
  u64 _previous[16];
  bool _pinned;
  bool _restore;  // the set was changed and is given back
};

// The processor's time-stamp counter (the monotonic clock where there is none).
u64 timestamp_counter();

}  // namespace tundra
