#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "platform/os/critical_section.h"
#include "platform/os/thread.h"

namespace tundra {

class ThreadRegistry;

// The body of a thread.
using ThreadFunction = void (*)(void* data);

// One registered thread, on the "thread" allocator. The registering thread's own record ("main")
// has no entry, data or handle.
struct ThreadRecord {
  ThreadRegistry* registry;
  u32 id;
  String name;  // a copy on the default allocator
  ThreadFunction entry;
  void* data;
  ThreadHandle handle;
};

// Every thread the engine starts is created here: it is named for debuggers and listed (id, name,
// handle) for as long as its entry runs. The registry must outlive every thread it started.
//
// A handle handed out stays valid after its thread has ended, so it can be waited on at any time;
// the registry keeps the handles of ended threads and closes them when it is destroyed.
class ThreadRegistry {
public:
  // Registers the calling thread under name ("main" in the Application).
  explicit ThreadRegistry(const char* name);
  // Frees every remaining record; threads still running are not touched.
  ~ThreadRegistry();
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Starts a thread running entry(data) under name; returns its id. The thread is listed before
  // its entry runs. A thread the system refuses is a fatal error.
  u32 create_thread(const char* name, ThreadFunction entry, void* data);
  // The handle of a listed thread; invalid_thread_handle() when none has that id.
  ThreadHandle thread_handle(u32 id);
  // A copy of a listed thread's name on the name's allocator; an empty static string when none
  // has that id.
  String thread_name(u32 id);
  // Blocks until the thread of the handle has ended.
  void wait_for_exit(ThreadHandle handle);
  // Unlists and frees the record with that id; nothing when there is none.
  void remove(u32 id);

  // Number of listed threads.
  u32 size();

private:
  static void start_routine(void* record);

  Vector<ThreadRecord*> _threads;
  Vector<ThreadHandle> _ended_handles;
  CriticalSection _lock;
};

// Shows a thread's name to debuggers and system tools (cut to what the system keeps).
void set_debugger_thread_name(u32 thread_id, const char* name);

}  // namespace tundra
