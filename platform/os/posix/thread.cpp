/*
 * Runs threads behind a handle and reads and writes thread names through Linux's /proc. A new
 * thread stores its id, reports that it has started, waits for resume_thread, runs its entry and
 * signals its end. Threads are detached, so waiting goes through the ended event instead of
 * pthread_join, and the handle data lives until both the thread and the handle's owner have let
 * go.
 */
#include "platform/os/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/os/critical_section.h"
#include "platform/os/event.h"

namespace tundra {

// Shared by the handle's owner and the running thread; whichever lets go last frees it.
struct ThreadHandleData {
  ThreadEntry entry;
  void* data;
  std::atomic<u32> id{0};
  std::atomic<u32> references{2};
  Event started{Event::MANUAL_RESET};
  Event resumed{Event::MANUAL_RESET};
  Event ended{Event::MANUAL_RESET};
};

namespace {

void release(ThreadHandleData* t) {
  // Acquire-release order makes the other side's last accesses happen before the delete.
  if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete t;
}

void* thread_main(void* parameter) {
  ThreadHandleData* t = static_cast<ThreadHandleData*>(parameter);
  // Stored before started is set: create_suspended_thread reads the id right after that wait.
  t->id.store(u32(current_thread_id()), std::memory_order_release);
  t->started.set();
  t->resumed.wait();
  t->entry(t->data);
  t->ended.set();
  release(t);
  return nullptr;
}

}  // namespace

ThreadHandle create_suspended_thread(ThreadEntry entry, void* data, u32* id) {
  ThreadHandleData* t = new ThreadHandleData;
  t->entry = entry;
  t->data = data;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // No thread ran that could release its reference, so the data is deleted directly.
    delete t;
    *id = 0;
    return nullptr;
  }
  t->started.wait();
  *id = t->id.load(std::memory_order_acquire);
  return t;
}

void resume_thread(ThreadHandle handle) { handle->resumed.set(); }

void wait_for_thread(ThreadHandle handle) { handle->ended.wait(); }

void close_thread_handle(ThreadHandle handle) { release(handle); }

void yield_thread() { sched_yield(); }

void set_thread_name(u32 thread_id, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
  FILE* f = fopen(path, "w");
  if (!f)
    return;
  // Room for 15 bytes and the terminating zero; snprintf cuts the rest.
  char cut[16];
  snprintf(cut, sizeof cut, "%s", name);
  fputs(cut, f);
  fclose(f);
}

void thread_name(u32 thread_id, char* out, u32 out_size) {
  if (out_size == 0)
    return;
  out[0] = 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
  FILE* f = fopen(path, "r");
  if (!f)
    return;
  if (!fgets(out, int(out_size), f))
    out[0] = 0;
  fclose(f);
  const size_t n = strlen(out);
  // The kernel ends the name with a newline that is not part of it.
  if (n > 0 && out[n - 1] == '\n')
    out[n - 1] = 0;
}

}  // namespace tundra
