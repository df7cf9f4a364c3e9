#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// A thread's handle: it stays valid, and can be waited on any number of times from any thread,
// after the thread has ended, until it is closed.
struct ThreadHandleData;
using ThreadHandle = ThreadHandleData*;

// What a lookup returns for a thread it does not know.
inline ThreadHandle invalid_thread_handle() { return reinterpret_cast<ThreadHandle>(~uintptr_t(0)); }

using ThreadEntry = void (*)(void* data);

// Starts a thread that runs entry(data) only after resume_thread. Its system-wide thread id is
// stored in *id before this returns. Null (and id 0) when the system refuses the thread.
ThreadHandle create_suspended_thread(ThreadEntry entry, void* data, u32* id);
void resume_thread(ThreadHandle handle);

// Blocks until the thread's entry has returned.
void wait_for_thread(ThreadHandle handle);

// Releases the handle; the thread itself runs on if it has not ended.
void close_thread_handle(ThreadHandle handle);

// Offers the calling thread's processor to another thread that is ready to run there; returns at
// once when there is none.
void yield_thread();

// Names a thread of this process for debuggers and system tools, cut to what the system keeps
// (15 bytes). A thread that no longer exists is ignored.
void set_thread_name(u32 thread_id, const char* name);

// The name the system holds for a thread of this process; empty when it cannot be read.
void thread_name(u32 thread_id, char* out, u32 out_size);

}  // namespace tundra
