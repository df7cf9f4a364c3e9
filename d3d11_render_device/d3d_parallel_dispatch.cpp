/*
 * Prepares a sorted list of command entries for recording in chunks, and records one chunk.
 * find_part_starts and update_stream_entries run before any chunk is recorded;
 * parallel_dispatch_job then replays the chunk's start and its own entries into one command list.
 * The chunk size given to find_part_starts must be the one the workload is split by, because chunk
 * i takes the start of part i.
 */
#include "d3d11_render_device/d3d_parallel_dispatch.h"

#include <cstring>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/render_messages.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

// Appends the scope entry's stretches between its clear commands; returns how many.
u32 append_pieces_without_clears(const SortEntry& scope, Vector<SortEntry>& pieces) {
  if (!scope.context || scope.size == 0)
    return 0;
  u32 count = 0;
  u32 begin = scope.offset;
  const auto close = [&](u32 end) {
    // Drops empty stretches, as between two adjacent clears, and a begin that rounding moved past
    // the end, where the subtraction would wrap.
    if (end > begin) {
      pieces.push_back(SortEntry{scope.key, scope.context, begin, end - begin, true});
      ++count;
    }
  };
  const u8* base = scope.context->data();
  const u32 end = scope.offset + scope.size;
  scope.context->for_each_message(scope.offset, end, [&](const CommandStream::Header& h, const u8* payload) {
    if (h.type != render_command::CLEAR)
      return;
    const u32 at = u32(payload - base) - h.data_offset;
    close(at);
    // Messages start on 4-byte boundaries. In a scope from 64 to 200, a clear at 100 of size 30
    // ends at 130, so the next stretch begins at 132 and the pieces are 64 to 100 and 132 to 200.
    begin = (at + h.size + 3) & ~3u;
  });
  close(end);
  return count;
}

}  // namespace

void find_part_starts(const SortEntry* entries, u32 n, u32 chunk_size, DispatchParts& parts) {
  XASSERT(chunk_size != 0);
  parts.chunk_size = chunk_size;
  parts.entries = n;
  parts.starts.clear();
  parts.pieces.clear();
  // Rounds up, in 64 bits so that the sum cannot wrap: 10 entries in chunks of 4 make 3 parts.
  const u32 count = u32((u64(n) + chunk_size - 1) / chunk_size);
  if (count == 0)
    return;
  parts.starts.push_back(PartStart{SortEntry{0, nullptr, 0, 0, true}, 0, 0});
  for (u32 i = 1; i < count; ++i) {
    const u32 first = i * chunk_size;
    const u32 previous = first - chunk_size;
    const SortEntry* scope = nullptr;
    // Searches back from the part's first entry through the previous part's first: for part 2 with
    // chunks of 4, entries 8 down to 4. The break comes before the decrement, so j never passes
    // below 0.
    for (u32 j = first; !scope; --j) {
      if (entries[j].scope)
        scope = &entries[j];
      if (j == previous)
        break;
    }
    if (!scope) {  // no scope since the previous part began: the same start
      parts.starts.push_back(parts.starts[i - 1]);
      continue;
    }
    // An index rather than a pointer, since pieces may move as it grows.
    const u32 first_piece = parts.pieces.size();
    const u32 piece_count = append_pieces_without_clears(*scope, parts.pieces);
    parts.starts.push_back(PartStart{*scope, first_piece, piece_count});
  }
}

void parallel_dispatch_job(WorkloadStreams streams) {
  const WorkloadStream& contexts = streams.input(DISPATCH_CONTEXTS);
  const WorkloadStream& starts = streams.input(DISPATCH_STARTS);
  const WorkloadStream& entries = streams.input(DISPATCH_ENTRIES);
  // A missing stream was reported; in the returning error mode the chunk records nothing.
  if (!contexts.data || !starts.data || !entries.data)
    return;
  // The stream holds context pointers, so its data is a pointer to this chunk's pointer.
  D3DContext& context = **static_cast<D3DContext* const*>(contexts.data);
  const PartRecording recording = *static_cast<const PartRecording*>(starts.data);
  if (recording.start_count)
    context.execute(recording.start_count, recording.start);
  context.execute(streams.count(), static_cast<const SortEntry*>(entries.data));
  context.finish_command_list();
}

void update_stream_entries(D3DResourceManager& manager, u32 count, const SortEntry* entries) {
  for (u32 i = 0; i < count; ++i) {
    const SortEntry& e = entries[i];
    if (!e.context)
      continue;
    e.context->for_each_message(e.offset, e.offset + e.size, [&](const CommandStream::Header& h, const u8* payload) {
      if (h.type != render_command::UPDATE_VERTEX_STREAM && h.type != render_command::UPDATE_INDEX_STREAM)
        return;
      StreamPayload p;
      // Copied out because the payload may not be aligned for the pointer in StreamPayload.
      memcpy(&p, payload, sizeof p);
      manager.update_stream_entry(p.descriptor.header, p.data);
    });
  }
}

}  // namespace tundra
