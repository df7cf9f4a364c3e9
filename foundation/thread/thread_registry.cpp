/*
 * Starts threads and keeps a list of records for them, searched by id. create_thread lists a
 * record before resuming its thread; that thread then runs start_routine, which calls the entry
 * and has remove free the record. The methods that search or change the list share one lock.
 */
#include "foundation/thread/thread_registry.h"

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

ThreadRegistry::ThreadRegistry(const char* name)
    : _threads(*thread_allocator()), _ended_handles(*thread_allocator()) {
  ThreadRecord* r = thread_allocator()->make_new<ThreadRecord>(
      ThreadRecord{this, u32(current_thread_id()), String(*default_allocator(), name), nullptr,
                   nullptr, nullptr});
  ScopedLock lock(&_lock);
  _threads.push_back(r);
}

ThreadRegistry::~ThreadRegistry() {
  for (ThreadRecord* r : _threads)
    thread_allocator()->make_delete(r);
  for (ThreadHandle h : _ended_handles)
    close_thread_handle(h);
}

u32 ThreadRegistry::create_thread(const char* name, ThreadFunction entry, void* data) {
  ThreadRecord* r = thread_allocator()->make_new<ThreadRecord>(
      ThreadRecord{this, 0, String(*default_allocator(), name), entry, data, nullptr});
  // Created suspended so that the id and handle are in the record before start_routine can use or
  // free it.
  r->handle = create_suspended_thread(start_routine, r, &r->id);
  if (!r->handle) {
    thread_allocator()->make_delete(r);
    XERROR("Could not start thread %s", name);
    return 0;
  }
  set_debugger_thread_name(r->id, name);
  // Copied out now: once resumed, the thread may finish and free r before this function returns.
  const u32 id = r->id;
  {
    // Listed before it runs, so a thread whose entry returns at once finds its own record.
    ScopedLock lock(&_lock);
    _threads.push_back(r);
  }
  resume_thread(r->handle);
  return id;
}

void ThreadRegistry::start_routine(void* data) {
  ThreadRecord* r = static_cast<ThreadRecord*>(data);
  r->entry(r->data);
  // remove frees r, so nothing may use it after this call.
  r->registry->remove(u32(current_thread_id()));
}

ThreadHandle ThreadRegistry::thread_handle(u32 id) {
  ScopedLock lock(&_lock);
  for (ThreadRecord* r : _threads) {
    if (r->id == id)
      return r->handle;
  }
  return invalid_thread_handle();
}

String ThreadRegistry::thread_name(u32 id) {
  // The name is copied under the lock, since remove may free the record once the lock is released.
  ScopedLock lock(&_lock);
  for (ThreadRecord* r : _threads) {
    if (r->id == id)
      return r->name;
  }
  return String();
}

void ThreadRegistry::wait_for_exit(ThreadHandle handle) { wait_for_thread(handle); }

void ThreadRegistry::remove(u32 id) {
  ScopedLock lock(&_lock);
  for (u32 i = 0; i < _threads.size(); ++i) {
    ThreadRecord* r = _threads[i];
    if (r->id != id)
      continue;
    _threads.erase_swap(&_threads[i]);
    // Kept before the record is freed; the constructor's record has a null handle and adds
    // nothing.
    if (r->handle)
      _ended_handles.push_back(r->handle);
    thread_allocator()->make_delete(r);
    return;
  }
}

u32 ThreadRegistry::size() {
  ScopedLock lock(&_lock);
  return _threads.size();
}

void set_debugger_thread_name(u32 thread_id, const char* name) { set_thread_name(thread_id, name); }

}  // namespace tundra
