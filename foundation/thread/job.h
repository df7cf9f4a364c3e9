#pragma once

#include "foundation/utility/types.h"

namespace tundra {

class ThreadPool;
struct CompletionItem;

// What a job function receives, built on the stack of the thread that runs the job. The data
// comes first, so the context's address is also the address of the job's data field.
struct JobContext {
  void* data;
  u32 key;  // the job's completion key
  ThreadPool* pool;
};

using JobFunction = void (*)(const JobContext* context);

// A job as a caller submits it. The name is static text: the profiler scope of the job.
struct Job {
  JobFunction function;
  void* data;
  const char* name;
  i32 priority;
};

// A job in a queue. A blank one (the filler of empty ring slots) has key NO_KEY and nulls.
struct QueuedJob {
  static constexpr u32 NO_KEY = 0xffffffffu;
  u32 key = NO_KEY;
  JobFunction function = nullptr;
  void* data = nullptr;
  const char* name = nullptr;
  i32 priority = 0;
  // The pool's record of the key, which the job keeps alive until it is done.
  CompletionItem* item = nullptr;
};

}  // namespace tundra
