#pragma once

// A workload's stream record, the descriptor as a job module reads it, and the kernels' type.
// Job modules link no engine library and use none of its containers, so this header needs
// nothing but the basic types; workload_streams.h checks that the records match the engine's
// byte for byte.

#include <cstddef>

#include "foundation/utility/types.h"

namespace tundra {

// One stream of item data. The data pointer is advanced per chunk; the count is the caller's and
// never changes. A stride of 0 shares one element with every item; a per-chunk stream holds one
// element per chunk instead of one per item.
struct WorkloadStream {
  void* data;
  u32 count;
  u32 stride;  // bytes from one element to the next
  i32 uid;     // the caller's number for the stream, unique within its list
  u8 per_chunk;
};

static_assert(offsetof(WorkloadStream, data) == 0);
static_assert(offsetof(WorkloadStream, count) == 8);
static_assert(offsetof(WorkloadStream, stride) == 12);
static_assert(offsetof(WorkloadStream, uid) == 16);
static_assert(offsetof(WorkloadStream, per_chunk) == 20);
static_assert(sizeof(WorkloadStream) == 24);

// The chunk's job descriptor (JobDescriptor) as plain data: each stream list as {size, capacity,
// streams, allocator}, then the chunk's item count. A job module's kernel reads it through
// WorkloadStreams::chunk.
struct JobChunk {
  struct StreamList {
    u32 size;
    u32 capacity;
    const WorkloadStream* streams;
    void* allocator;
  };
  StreamList inputs;
  StreamList outputs;
  u32 count;
};

struct JobDescriptor;
template <class T> class Vector;

// The caller's description of a stream: {data, count, stride}.
struct WorkloadStreamRange {
  void* data;
  u32 count;
  u32 stride;
};

// One pointer to a job descriptor: for the caller its own Workload (to set streams), for a kernel
// the chunk's copy. The members that read the descriptor through the engine's containers are
// defined in workload_streams.h.
class WorkloadStreams {
public:
  explicit WorkloadStreams(JobDescriptor* descriptor) : _descriptor(descriptor) {}

  JobDescriptor* descriptor() const { return _descriptor; }
  // The descriptor as a job module's kernel reads it (the same bytes, checked in
  // workload_streams.h).
  const JobChunk* chunk() const { return reinterpret_cast<const JobChunk*>(_descriptor); }
  // Items in this chunk.
  inline u32 count() const;
  // The stream with that uid; a uid that is not there is a fatal error.
  inline const WorkloadStream& input(i32 uid) const;
  inline const WorkloadStream& output(i32 uid) const;

  // Sets the stream with that uid: an existing one takes the new data, count and stride and keeps
  // its per-chunk flag; otherwise a stream is appended with the given flag.
  void set_input(i32 uid, const WorkloadStreamRange& range, bool per_chunk = false);
  void set_output(i32 uid, const WorkloadStreamRange& range, bool per_chunk = false);

private:
  static inline const WorkloadStream& find(const Vector<WorkloadStream>& list, i32 uid);

  JobDescriptor* _descriptor;
};

// A kernel: called once per chunk with the chunk's streams. A job module's export has this type
// too: the job system calls every kernel through it.
using WorkloadKernel = void (*)(WorkloadStreams streams);

}  // namespace tundra
