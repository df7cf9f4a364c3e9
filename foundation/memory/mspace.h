#pragma once

#include <cstddef>

#include "foundation/utility/types.h"

// A boundary-tag allocator over memory that its owner hands it: one state per heap, kept inside
// the heap's first block. It takes no memory from the system by itself, asks its owner through two
// callbacks whenever it must grow or can give memory back, takes no lock, and can enumerate its
// chunks.
//
// Layout (64-bit): chunks are 16-byte aligned; each in-use chunk carries one 8-byte size word
// before the user memory (bit 0: the previous chunk is in use, bit 1: this chunk is in use), so a
// block costs 8 bytes of overhead and its usable size is the chunk size - 8 (- 16 for a direct
// chunk). A free chunk also writes its size into the first word of the next chunk (the boundary
// tag) and keeps its list links in its user area. The smallest chunk is 32 bytes.
//
// Small free chunks (under 256 bytes) sit in 32 exact-size bins, larger ones in 32 bitwise tries
// by size; a bitmap per kind flags the non-empty bins. The chunk split last for a small request
// (the designated victim) serves the next small requests first. Memory beyond the last chunk is
// the top chunk. Requests of DIRECT_THRESHOLD bytes and more get a region of their own (a direct
// chunk); growth takes regions in multiples of GRANULARITY, and a free that leaves the top larger
// than TRIM_THRESHOLD gives whole granules back.
//
// Any pointer below the lowest address the mspace was given, a second free of a block still
// flagged free, or a broken link met on the way ends the process through abort().
namespace tundra::mspace {

// Returns the base of a new region of exactly `size` bytes, or GROW_FAILED.
using GrowCallback = void* (*)(u32 size, void* user);
// Gives a region (or a run of regions lying end to end) back; 0 on success.
using ReleaseCallback = int (*)(void* base, u32 size, void* user);
// Called for each chunk: the user pointer, the chunk size, whether it is in use.
using WalkCallback = void (*)(void* mem, size_t size, bool used, void* arg);

inline void* const GROW_FAILED = reinterpret_cast<void*>(~uintptr_t(0));

constexpr size_t ALIGNMENT = 16;
constexpr size_t CHUNK_OVERHEAD = 8;
constexpr size_t DIRECT_CHUNK_OVERHEAD = 16;
constexpr size_t MIN_CHUNK_SIZE = 32;
constexpr size_t GRANULARITY = 2 * 1024 * 1024;
constexpr size_t DIRECT_THRESHOLD = 256 * 1024;
constexpr size_t TRIM_THRESHOLD = 2 * 1024 * 1024;
// Room left at the end of the top chunk for a segment record and its fenceposts.
constexpr size_t TOP_FOOT_SIZE = 80;

// The chunk size that serves a request of `bytes`.
constexpr size_t chunk_size_for(size_t bytes) {
  return bytes + CHUNK_OVERHEAD < MIN_CHUNK_SIZE
             ? MIN_CHUNK_SIZE
             : (bytes + CHUNK_OVERHEAD + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
}

// Null when the capacity is too small for the state, or so large that the block would wrap.
void* create(void* base, size_t capacity, GrowCallback grow, ReleaseCallback release, void* user);
// Gives every grown segment back through the release callback (direct chunks stay).
void destroy(void* msp);
// A block of `bytes` at a multiple of `alignment` (ALIGNMENT or less: the natural alignment; a
// larger one is raised to a power of two). Null when growing fails.
void* memalign(void* msp, size_t alignment, size_t bytes);
void free(void* msp, void* mem);
size_t usable_size(const void* mem);
// Visits every chunk of every segment (the mspace's own state and segment records left out),
// then the top chunk once, as free.
void walk(void* msp, WalkCallback callback, void* arg);

}  // namespace tundra::mspace
