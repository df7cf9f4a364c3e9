#pragma once

// The record every workload kernel receives, in the executable and in job modules alike. Job
// modules are built separately and read it directly, so its byte layout is fixed: any change
// here breaks every job module built before it. The offsets are checked below.

#include <cstddef>

#include "foundation/collection/vector.h"
#include "foundation/thread/workload_stream.h"
#include "foundation/error/error.h"
#include "foundation/utility/types.h"

namespace tundra {

// The job descriptor: the stream lists and the item count. A Workload begins with it; each chunk
// gets its own copy with the lists narrowed to the chunk and the chunk's item count.
struct JobDescriptor {
  explicit JobDescriptor(Allocator& a) : _inputs(a), _outputs(a), _count(0) {}
  Vector<WorkloadStream> _inputs;
  Vector<WorkloadStream> _outputs;
  u32 _count;
};

// What WorkloadStreams reads of the descriptor; the class itself is in workload_stream.h, where
// job modules see it without the engine's containers.
inline u32 WorkloadStreams::count() const { return _descriptor->_count; }
inline const WorkloadStream& WorkloadStreams::input(i32 uid) const { return find(_descriptor->_inputs, uid); }
inline const WorkloadStream& WorkloadStreams::output(i32 uid) const { return find(_descriptor->_outputs, uid); }

inline const WorkloadStream& WorkloadStreams::find(const Vector<WorkloadStream>& list, i32 uid) {
  for (const WorkloadStream& s : list) {
    if (s.uid == uid)
      return s;
  }
  XERROR("[Workload] Can't find stream with uid: %i", uid);
  static const WorkloadStream none{};
  return none;
}

// The layout. On a 32-bit target every field is 4 bytes wide: streams of 20 bytes and a
// descriptor of 36. Here pointers are 8 bytes at 8-byte alignment: a stream's data pointer
// takes 8, so the u32 fields follow at 8, 12 and 16 and the flag byte at 20, padded to 24; each
// list is {u32 size, u32 capacity, pointer to the streams, pointer to the allocator} = 24 bytes,
// and the item count follows the two lists at 48, padded to 56.

static_assert(Vector<WorkloadStream>::layout().size == 0);
static_assert(Vector<WorkloadStream>::layout().capacity == 4);
static_assert(Vector<WorkloadStream>::layout().data == 8);
static_assert(Vector<WorkloadStream>::layout().allocator == 16);
static_assert(sizeof(Vector<WorkloadStream>) == 24);

static_assert(offsetof(JobDescriptor, _inputs) == 0);
static_assert(offsetof(JobDescriptor, _outputs) == 24);
static_assert(offsetof(JobDescriptor, _count) == 48);
static_assert(sizeof(JobDescriptor) == 56);

// A job module's view of the descriptor is the same bytes.
static_assert(offsetof(JobChunk, inputs) == offsetof(JobDescriptor, _inputs));
static_assert(offsetof(JobChunk, outputs) == offsetof(JobDescriptor, _outputs));
static_assert(offsetof(JobChunk, count) == offsetof(JobDescriptor, _count));
static_assert(offsetof(JobChunk::StreamList, size) == Vector<WorkloadStream>::layout().size);
static_assert(offsetof(JobChunk::StreamList, capacity) == Vector<WorkloadStream>::layout().capacity);
static_assert(offsetof(JobChunk::StreamList, streams) == Vector<WorkloadStream>::layout().data);
static_assert(offsetof(JobChunk::StreamList, allocator) == Vector<WorkloadStream>::layout().allocator);
static_assert(sizeof(JobChunk) == sizeof(JobDescriptor));

// A kernel takes the one pointer by value, in the register a plain pointer would use.
static_assert(sizeof(WorkloadStreams) == sizeof(void*));
static_assert(std::is_trivially_copyable_v<WorkloadStreams>);

}  // namespace tundra
