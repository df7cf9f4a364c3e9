#pragma once

// A workload's stream record, and the descriptor as a job module reads it. Job modules link no
// engine library and use none of its containers, so this header needs nothing but the basic
// types; workload_streams.h checks that both match the engine's records byte for byte.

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
// streams, allocator}, then the chunk's item count. A job module's kernel takes a pointer to it,
// which is passed as the WorkloadStreams of the engine's kernels is.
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

}  // namespace tundra
