/*
 * Creates and destroys the calling thread's recorder and closes its scopes. Events stay with the
 * thread until its outermost scope ends, when leave_scope hands the batch to the shared profiler
 * and starts the next one empty.
 */
#include "foundation/profiler/thread_profiler.h"

#include "platform/os/critical_section.h"

namespace tundra {

constinit thread_local ThreadProfiler* _thread_profiler = nullptr;

ThreadProfiler::ThreadProfiler(Allocator& backing, Profiler& owner)
    : TraceAllocator("thread_profiler", backing), _owner(&owner), _events(*this), _scopes(*this),
      _thread_id(u32(current_thread_id())) {}

ThreadProfiler::~ThreadProfiler() noexcept(false) = default;

void create_thread_profiler(Allocator& a, Profiler& profiler) {
  XASSERT(!_thread_profiler);
  _thread_profiler = a.make_new<ThreadProfiler>(a, profiler);
}

bool has_thread_profiler() { return _thread_profiler != nullptr; }

void destroy_thread_profiler(Allocator& a) {
  XASSERT(_thread_profiler);
  a.make_delete(_thread_profiler);
  _thread_profiler = nullptr;
}

namespace profiler {

void leave_scope() {
  ThreadProfiler* tp = _thread_profiler;
  XASSERT(_thread_profiler);
  const u32 processor = current_processor_number();
  ProfilerEvent e = tp->_scopes.back();
  tp->_scopes.pop_back();
  // A scope past the bound left no begin, so it gets no end either, which keeps the batch
  // balanced.
  if (e.type != ProfilerEvent::UNRECORDED) {
    e.type = ProfilerEvent::END;
    e.counter = performance_counter();
    e.timestamp = timestamp_counter();
    e.processor = processor;
    tp->_events.push_back(e);
  }
  if (tp->_scopes.empty()) {
    tp->_owner->add_events(tp->_events, tp->_unrecorded_scopes);
    // Cleared after the hand-over, together with the counts, so the next outermost scope has the
    // full bound again.
    tp->_events.clear();
    tp->_recorded_scopes = 0;
    tp->_unrecorded_scopes = 0;
  }
}

}  // namespace profiler

}  // namespace tundra
