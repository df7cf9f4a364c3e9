#pragma once

#include "engine/renderer/render_context.h"
#include "foundation/collection/vector.h"
#include "foundation/thread/workload_streams.h"

namespace tundra {

// What a part of a parallel dispatch executes before its own entries, so that its command list,
// recorded on a device context that starts cleared, draws into the targets and viewports in force
// where the part begins.
struct PartStart {
  // The last scope entry at or before the part's first entry; the empty scope entry (size 0)
  // when there is none.
  SortEntry entry;
  // The entry's messages without its clears, as stretches pieces[first_piece, first_piece +
  // piece_count) of the same stream: a scope that began in an earlier part has already cleared
  // its targets there, and clearing again would erase what the earlier parts drew. A part whose
  // first entry is the scope itself clears once, through that entry.
  u32 first_piece;
  u32 piece_count;
};

// The parts of a dispatch: part i covers entries i x chunk size up to the smaller of (i + 1) x
// chunk size and the entry count.
struct DispatchParts {
  explicit DispatchParts(Allocator& a) : starts(a), pieces(a) {}

  u32 count() const { return starts.size(); }
  u32 first_entry(u32 part) const { return part * chunk_size; }
  u32 entry_count(u32 part) const {
    const u32 first = first_entry(part);
    return entries - first < chunk_size ? entries - first : chunk_size;
  }

  u32 chunk_size = 0;
  u32 entries = 0;
  Vector<PartStart> starts;  // one per part
  Vector<SortEntry> pieces;  // the start entries' stretches without clears
};

// Cuts n sorted entries into parts of chunk_size (not 0) entries and finds each part's start. No
// entries make no part.
void find_part_starts(const SortEntry* entries, u32 n, u32 chunk_size, DispatchParts& parts);

class D3DContext;
class D3DResourceManager;

// The streams of the workload "parallel_dispatch_job": the sorted entries, cut by item; one
// D3DContext* per chunk; one PartRecording per chunk.
enum ParallelDispatchStream : i32 { DISPATCH_ENTRIES = 0, DISPATCH_CONTEXTS = 1, DISPATCH_STARTS = 2 };

// What a chunk records before its own entries.
struct PartRecording {
  const SortEntry* start;  // its start entry's stretches without clears
  u32 start_count;
};

// The kernel of "parallel_dispatch_job": the chunk's context executes its start, then its
// entries, and closes its command list. Records only: nothing reaches the device, and no pool
// entry of the resource manager is written (update_stream_entries did that beforehand).
void parallel_dispatch_job(WorkloadStreams streams);

// The changes that vertex and index stream updates make to their pool entries (a CPU-data
// pointer and count, a device buffer made again at a larger size), applied in entry order on the
// calling thread, so that parts recorded on other threads read the entries without racing and
// record only the uploads. A batch sorted before its stream's update in the same frame then
// finds the new data.
void update_stream_entries(D3DResourceManager& manager, u32 count, const SortEntry* entries);

}  // namespace tundra
