#include "foundation/profiler/profiler.h"

#include "platform/os/clock.h"

namespace tundra {

Profiler::Profiler(Allocator& backing, ThreadRegistry* thread_registry)
    : TraceAllocator("profiler", backing), _events(*this), _frequency(performance_frequency()),
      _thread_registry(thread_registry) {}

Profiler::~Profiler() noexcept(false) = default;

void Profiler::add_events(const Vector<ProfilerEvent>& events) {
  ScopedLock lock(&_event_lock);
  const u32 first = _events.size();
  _events.resize(first + events.size());
  for (u32 i = 0; i < events.size(); ++i)
    _events[first + i] = events[i];
}

void Profiler::update() {
  _frequency = performance_frequency();
  ScopedLock lock(&_event_lock);
  _events.clear();
}

void Profiler::copy_events(Vector<ProfilerEvent>& out) {
  ScopedLock lock(&_event_lock);
  out.resize(_events.size());
  for (u32 i = 0; i < _events.size(); ++i)
    out[i] = _events[i];
}

}  // namespace tundra
