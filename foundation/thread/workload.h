#pragma once

#include "foundation/thread/workload_streams.h"

namespace tundra {

// Data-parallel work: a kernel, an item count, and numbered input and output streams of item
// data. The JobManager cuts it into chunks. The stream lists live on the "thread" allocator.
// The record begins with its job descriptor, so WorkloadStreams(&workload) sets its streams.
class Workload : public JobDescriptor {
public:
  // The name is static text: the profiler scope of every chunk.
  Workload(const char* name, i32 priority);
  ~Workload();
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  void set_count(u32 count) { _count = count; }
  void set_kernel(WorkloadKernel kernel) { _kernel = kernel; }
  WorkloadStreams streams() { return WorkloadStreams(this); }

  WorkloadKernel _kernel = nullptr;
  const char* _name;
  i32 _priority;
};

// How a workload is cut: chunks of max(minimum, items / 20) items, the minimum being 20 when 0.
struct WorkloadSplit {
  static constexpr u32 DEFAULT_MINIMUM = 20;
  // A workload is cut into about this many chunks at most.
  static constexpr u32 MAX_CHUNKS = 20;

  explicit WorkloadSplit(Workload& w, u32 minimum_chunk = 0) : workload(&w), minimum(minimum_chunk) {}

  u32 chunk_size() const;
  u32 num_chunks() const;
  // Narrows copy, a copy of the workload's descriptor, to chunk i: its item count and every
  // stream's data pointer (by stride x i for a per-chunk stream, else by stride x first item).
  void chunk(u32 i, JobDescriptor& copy) const;

  Workload* workload;
  u32 minimum;
};

}  // namespace tundra
