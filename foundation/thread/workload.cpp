/*
 * Fills a workload's stream lists and works out how its items are cut into chunks. The setters
 * update or append streams by uid; WorkloadSplit derives a chunk size from the item count, and
 * chunk then narrows a descriptor copy, leaving the workload itself unchanged.
 */
#include "foundation/thread/workload.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

namespace {

void set_stream(Vector<WorkloadStream>& list, i32 uid, const WorkloadStreamRange& range, bool per_chunk) {
  for (WorkloadStream& s : list) {
    if (s.uid == uid) {
      s.data = range.data;
      s.count = range.count;
      s.stride = range.stride;
      return;
    }
  }
  list.push_back(WorkloadStream{range.data, range.count, range.stride, uid, u8(per_chunk ? 1 : 0)});
}

void advance(Vector<WorkloadStream>& list, u32 chunk, u32 first) {
  for (WorkloadStream& s : list) {
    // Widened before multiplying, as stride times first item can exceed 32 bits.
    const u64 offset = u64(s.stride) * (s.per_chunk ? chunk : first);
    // In integers: a null stream stays harmless for chunks that do not read it.
    s.data = reinterpret_cast<void*>(uintptr_t(s.data) + uintptr_t(offset));
  }
}

}  // namespace

void WorkloadStreams::set_input(i32 uid, const WorkloadStreamRange& range, bool per_chunk) {
  set_stream(_descriptor->_inputs, uid, range, per_chunk);
}

void WorkloadStreams::set_output(i32 uid, const WorkloadStreamRange& range, bool per_chunk) {
  set_stream(_descriptor->_outputs, uid, range, per_chunk);
}

Workload::Workload(const char* name, i32 priority)
    : JobDescriptor(*thread_allocator()), _name(name), _priority(priority) {}

Workload::~Workload() {
  _outputs.set_capacity(0);
  _inputs.set_capacity(0);
}

u32 WorkloadSplit::chunk_size() const {
  const u32 least = minimum ? minimum : DEFAULT_MINIMUM;
  const u32 even = workload->_count / MAX_CHUNKS;
  return least > even ? least : even;
}

u32 WorkloadSplit::num_chunks() const {
  const u64 size = chunk_size();
  // Rounds up so that a partial last chunk counts: 1010 items with minimum 0 give size 50 and 21
  // chunks, the last holding 10. An empty workload gives 0.
  return u32((u64(workload->_count) + size - 1) / size);
}

void WorkloadSplit::chunk(u32 i, JobDescriptor& copy) const {
  const u32 n = workload->_count;
  const u32 size = chunk_size();
  const u64 start = u64(size) * i;
  // A start past the end is clamped to n, so the count below becomes 0 instead of wrapping around.
  const u32 first = start > n ? n : u32(start);
  copy._count = size < n - first ? size : n - first;
  // Offsets are added to the pointers already there, so copy must arrive with the workload's own.
  advance(copy._inputs, i, first);
  advance(copy._outputs, i, first);
}

}  // namespace tundra
