#pragma once

#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/os/critical_section.h"

namespace tundra {

class ThreadRegistry;

// One scope boundary as a thread recorded it. An end event is a copy of its begin event with
// type 1 and its own clock readings and processor. The name is the address of a literal and is
// the scope's key. (The name field holds a full pointer, so the record is 40 bytes here.)
struct ProfilerEvent {
  enum Type : u32 { BEGIN = 0, END = 1 };
  u32 type;
  const char* name;
  u64 counter;    // performance_counter()
  u64 timestamp;  // timestamp_counter()
  u32 thread_id;
  u32 processor;  // the processor the thread ran on at the event
};
static_assert(offsetof(ProfilerEvent, type) == 0);
static_assert(offsetof(ProfilerEvent, name) == 8);
static_assert(offsetof(ProfilerEvent, counter) == 16);
static_assert(offsetof(ProfilerEvent, timestamp) == 24);
static_assert(offsetof(ProfilerEvent, thread_id) == 32);
static_assert(offsetof(ProfilerEvent, processor) == 36);
static_assert(sizeof(ProfilerEvent) == 40);

// The process-wide collector of scope events. Each thread records into its own ThreadProfiler
// without locking and hands its events over here when its outermost scope ends; the events of
// one frame are merged in the order in which threads hand them over. Its containers live on the
// profiler itself, so its memory shows under "profiler".
class Profiler : public TraceAllocator {
public:
  Profiler(Allocator& backing, ThreadRegistry* thread_registry);
  ~Profiler() noexcept(false) override;

  // Appends one thread's events (any thread).
  void add_events(const Vector<ProfilerEvent>& events);

  // Once per frame on the main thread: the frame's merged events are dropped.
  void update();

  // The counter's ticks per second.
  u64 frequency() const { return _frequency; }
  ThreadRegistry* thread_registry() const { return _thread_registry; }

  // A copy of the merged events of the current frame (for inspection).
  void copy_events(Vector<ProfilerEvent>& out);

private:
  CriticalSection _event_lock;
  Vector<ProfilerEvent> _events;
  u64 _frequency;
  ThreadRegistry* _thread_registry;
};

}  // namespace tundra
