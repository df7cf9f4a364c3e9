#pragma once

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/profiler/profiler.h"
#include "platform/os/clock.h"
#include "platform/os/processor.h"

namespace tundra {

// A thread's own record of its scopes: the events of its current outermost scope, oldest first,
// and the stack of scopes still open. Only its thread touches it, so recording takes no lock.
// Its vectors live on itself.
class ThreadProfiler : public TraceAllocator {
public:
  // The most scopes one outermost scope records: past it, scopes are counted open and closed but
  // not recorded, so a frame that does without bound (a script calling in a loop) takes bounded
  // memory.
  static constexpr u32 MAX_RECORDED_SCOPES = 8192;

  ThreadProfiler(Allocator& backing, Profiler& owner);
  ~ThreadProfiler() noexcept(false) override;

  Profiler* _owner;
  Vector<ProfilerEvent> _events;
  Vector<ProfilerEvent> _scopes;  // an unrecorded scope has the type UNRECORDED
  u32 _thread_id;
  u32 _recorded_scopes = 0;  // in _events
  u32 _unrecorded_scopes = 0;  // since _events went to the owner
};

// The calling thread's profiler, null until created.
extern constinit thread_local ThreadProfiler* _thread_profiler;

// Gives the calling thread its profiler, made on a (fatal if it has one).
void create_thread_profiler(Allocator& a, Profiler& profiler);
bool has_thread_profiler();
// Destroys the calling thread's profiler and returns it to a (fatal if it has none).
void destroy_thread_profiler(Allocator& a);

namespace profiler {

// Opens a scope named by a literal on the calling thread, which must have its profiler.
inline void enter_scope(const char* name) {
  ThreadProfiler* tp = _thread_profiler;
  XASSERT(_thread_profiler);
  ProfilerEvent e;
  e.type = ProfilerEvent::BEGIN;
  e.name = name;
  e.processor = current_processor_number();
  e.timestamp = timestamp_counter();
  e.counter = performance_counter();
  e.thread_id = tp->_thread_id;
  if (tp->_recorded_scopes < ThreadProfiler::MAX_RECORDED_SCOPES) {
    ++tp->_recorded_scopes;
    tp->_events.push_back(e);
  } else {
    ++tp->_unrecorded_scopes;
    e.type = ProfilerEvent::UNRECORDED;
  }
  tp->_scopes.push_back(e);
}

// Closes the innermost open scope; when it was the outermost, the thread's events go to the
// process-wide profiler.
void leave_scope();

// How many scopes the calling thread has open (it must have its profiler).
inline u32 scope_depth() {
  XASSERT(_thread_profiler);
  return _thread_profiler->_scopes.size();
}

}  // namespace profiler

// Times the enclosing block. Functions timed in steps call step(): each step closes the previous
// step's scope and opens its own inside the outer one.
class ProfilerScope {
public:
  explicit ProfilerScope(const char* name) { profiler::enter_scope(name); }
  ~ProfilerScope() {
    if (_step_open)
      profiler::leave_scope();
    profiler::leave_scope();
  }
  void step(const char* name) {
    if (_step_open)
      profiler::leave_scope();
    profiler::enter_scope(name);
    _step_open = true;
  }
  ProfilerScope(const ProfilerScope&) = delete;
  ProfilerScope& operator=(const ProfilerScope&) = delete;

private:
  bool _step_open = false;
};

}  // namespace tundra
