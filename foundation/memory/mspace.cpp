/*
 * A boundary-tag heap that starts in a caller's block and grows through callbacks. Its state sits
 * in the first chunk of that block, and the handle points at it. A request is tried against the
 * bins, the designated victim (dv, the remainder of an earlier split) and the top chunk before
 * sys_alloc asks for a new region. Freeing merges a chunk with its free neighbours and may trim
 * the top. Nothing here locks, so calls on one heap must not overlap.
 */
#include "foundation/memory/mspace.h"

#include <alloca.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tundra::mspace {

namespace {

constexpr size_t SIZE_T_SIZE = sizeof(size_t);
constexpr size_t SIZE_T_BITSIZE = sizeof(size_t) * 8;
constexpr size_t CHUNK_ALIGN_MASK = ALIGNMENT - 1;
constexpr size_t MAX_SIZE_T = ~size_t(0);

// Chunk sizes are multiples of the alignment, which leaves the low bits for flags: PINUSE
// describes the chunk before, CINUSE the chunk itself.
constexpr size_t PINUSE_BIT = 1;
constexpr size_t CINUSE_BIT = 2;
constexpr size_t INUSE_BITS = PINUSE_BIT | CINUSE_BIT;
// Size word of a one-word pseudo chunk marked in use, so merging stops there and walk recognises
// the end.
constexpr size_t FENCEPOST_HEAD = INUSE_BITS | SIZE_T_SIZE;
// In the word before a direct chunk's size word: the offset from its region's base, flagged.
constexpr size_t IS_DIRECT_BIT = 1;

// Segment flags.
constexpr u32 GROWN_SEGMENT = 1;     // obtained through the grow callback
constexpr u32 EXTERNAL_SEGMENT = 8;  // the initial block: never extended, trimmed or released

// State flags.
constexpr u32 USE_DIRECT_BIT = 1;
constexpr u32 NONCONTIGUOUS_BIT = 4;

constexpr u32 NSMALLBINS = 32;
constexpr u32 NTREEBINS = 32;
constexpr u32 SMALLBIN_SHIFT = 3;
constexpr u32 TREEBIN_SHIFT = 8;
constexpr size_t MIN_LARGE_SIZE = size_t(1) << TREEBIN_SHIFT;
constexpr size_t MAX_SMALL_SIZE = MIN_LARGE_SIZE - 1;
constexpr size_t MAX_SMALL_REQUEST = MAX_SMALL_SIZE - CHUNK_ALIGN_MASK - CHUNK_OVERHEAD;
constexpr size_t MIN_REQUEST = MIN_CHUNK_SIZE - CHUNK_OVERHEAD - 1;
// Requests from here on fail (the engine's sizes are 32-bit).
constexpr size_t MAX_REQUEST = 0xFFFFFFC0u;
constexpr size_t MAGIC = 0x58585858;

struct Chunk {
  size_t prev_foot;  // size of the previous chunk when it is free
  size_t head;       // size and in-use bits
  Chunk* fd;         // links, only while free
  Chunk* bk;
};

// Overlays Chunk for free chunks of 256 bytes or more, where the extra links fit in the free
// space. Chunks of equal size form a ring through fd and bk; one of them is the trie node and the
// others have a null parent.
struct TreeChunk {
  size_t prev_foot;
  size_t head;
  TreeChunk* fd;
  TreeChunk* bk;
  TreeChunk* child[2];
  TreeChunk* parent;
  u32 index;
};

// The newest segment is described by State::seg. Older records are copies, placed in a chunk at
// the end of the segment that held the top when the next one was added.
struct Segment {
  char* base;
  size_t size;
  Segment* next;
  u32 flags;
};

// A bitmap bit is set exactly while its bin holds a chunk. dv and top are in no bin, so code that
// takes from them must update dvsize or topsize as well.
struct State {
  u32 smallmap;
  u32 treemap;
  size_t dvsize;
  size_t topsize;
  char* least_addr;
  Chunk* dv;
  Chunk* top;
  size_t trim_check;
  size_t magic;
  // Each bin head is the fd/bk pair of a pretend chunk that starts two words earlier.
  Chunk* smallbins[(NSMALLBINS + 1) * 2];
  TreeChunk* treebins[NTREEBINS];
  size_t footprint;
  size_t max_footprint;
  u32 flags;
  Segment seg;
  GrowCallback grow;
  ReleaseCallback release;
  void* user;
};

[[noreturn]] void corruption() { abort(); }

inline bool rtcheck(bool e) { return __builtin_expect(e, 1); }

// Chunk arithmetic.
inline void* chunk2mem(const void* p) { return (char*)p + 2 * SIZE_T_SIZE; }
inline Chunk* mem2chunk(const void* mem) { return (Chunk*)((char*)mem - 2 * SIZE_T_SIZE); }
inline size_t align_offset(const void* a) {
  const size_t v = size_t(a);
  return (v & CHUNK_ALIGN_MASK) == 0 ? 0 : (ALIGNMENT - (v & CHUNK_ALIGN_MASK)) & CHUNK_ALIGN_MASK;
}
inline Chunk* align_as_chunk(char* a) { return (Chunk*)(a + align_offset(chunk2mem(a))); }
inline size_t pad_request(size_t req) { return (req + CHUNK_OVERHEAD + CHUNK_ALIGN_MASK) & ~CHUNK_ALIGN_MASK; }
inline size_t request2size(size_t req) { return req < MIN_REQUEST ? MIN_CHUNK_SIZE : pad_request(req); }

inline bool cinuse(const Chunk* p) { return p->head & CINUSE_BIT; }
inline bool pinuse(const Chunk* p) { return p->head & PINUSE_BIT; }
inline size_t chunksize(const void* p) { return ((const Chunk*)p)->head & ~INUSE_BITS; }
inline void clear_pinuse(Chunk* p) { p->head &= ~PINUSE_BIT; }
inline Chunk* chunk_plus_offset(const void* p, size_t s) { return (Chunk*)((char*)p + s); }
inline Chunk* chunk_minus_offset(const void* p, size_t s) { return (Chunk*)((char*)p - s); }
inline Chunk* next_chunk(const void* p) { return chunk_plus_offset(p, chunksize(p)); }
// The size goes into the word after the chunk, where the next chunk finds it as prev_foot and can
// step back to this chunk's start.
inline void set_foot(Chunk* p, size_t s) { chunk_plus_offset(p, s)->prev_foot = s; }
inline void set_size_and_pinuse_of_free_chunk(Chunk* p, size_t s) {
  p->head = s | PINUSE_BIT;
  set_foot(p, s);
}
inline void set_free_with_pinuse(Chunk* p, size_t s, Chunk* n) {
  clear_pinuse(n);
  set_size_and_pinuse_of_free_chunk(p, s);
}
// With PINUSE clear, prev_foot of an ordinary chunk is the free neighbour's size, whose low bit is
// 0, so the flag cannot be mistaken for it.
inline bool is_direct(const Chunk* p) { return !pinuse(p) && (p->prev_foot & IS_DIRECT_BIT); }
inline size_t overhead_for(const Chunk* p) { return is_direct(p) ? DIRECT_CHUNK_OVERHEAD : CHUNK_OVERHEAD; }
// Keeps the chunk's own PINUSE bit and sets the one in the following chunk.
// set_size_and_pinuse_of_inuse_chunk leaves the following header alone, for callers that write it
// themselves.
inline void set_inuse(Chunk* p, size_t s) {
  p->head = (p->head & PINUSE_BIT) | s | CINUSE_BIT;
  chunk_plus_offset(p, s)->head |= PINUSE_BIT;
}
inline void set_inuse_and_pinuse(Chunk* p, size_t s) {
  p->head = s | PINUSE_BIT | CINUSE_BIT;
  chunk_plus_offset(p, s)->head |= PINUSE_BIT;
}
inline void set_size_and_pinuse_of_inuse_chunk(Chunk* p, size_t s) { p->head = s | PINUSE_BIT | CINUSE_BIT; }

inline bool ok_address(const State* m, const void* a) { return (const char*)a >= m->least_addr; }
inline bool ok_next(const void* p, const void* n) { return p < n; }

// Bins and bitmaps.
inline bool is_small(size_t s) { return (s >> SMALLBIN_SHIFT) < NSMALLBINS; }
inline u32 small_index(size_t s) { return u32(s >> SMALLBIN_SHIFT); }
inline size_t small_index2size(u32 i) { return size_t(i) << SMALLBIN_SHIFT; }
// The pretend chunk of bin i starts at element 2i, so its fd and bk are elements 2i+2 and 2i+3.
// For bin 31 these are 64 and 65, the end of the 66-element array.
inline Chunk* smallbin_at(State* m, u32 i) { return (Chunk*)(&m->smallbins[i << 1]); }
inline TreeChunk** treebin_at(State* m, u32 i) { return &m->treebins[i]; }

inline u32 idx2bit(u32 i) { return u32(1) << i; }
inline u32 least_bit(u32 x) { return x & (0u - x); }
// Sets the bits above the single set bit of x: 4 gives 0xFFFFFFF8. For the top bit the result is
// 0, meaning there is no larger bin.
inline u32 left_bits(u32 x) { return (x << 1) | (0u - (x << 1)); }
inline u32 bit2idx(u32 x) { return u32(__builtin_ctz(x)); }

// Two bins per power of two, chosen by the bit below the leading one. For 512, k is 1 and bit 8 is
// clear, giving bin 2; for 768 bit 8 is set, giving bin 3. The last bin takes everything from 12
// MiB up.
inline u32 compute_tree_index(size_t s) {
  const size_t x = s >> TREEBIN_SHIFT;
  if (x == 0)
    return 0;
  if (x > 0xFFFF)
    return NTREEBINS - 1;
  const u32 k = 31 - u32(__builtin_clz(u32(x)));
  return (k << 1) + u32((s >> (k + (TREEBIN_SHIFT - 1))) & 1);
}

// Brings the first size bit that varies within a bin to the top of the word, for the trie to
// branch on. Bin 3 covers 768 to 1023, so bit 7 decides first and the shift is 63 - (1 + 8 - 2) =
// 56.
inline u32 leftshift_for_tree_index(u32 i) {
  return i == NTREEBINS - 1 ? 0 : u32(SIZE_T_BITSIZE - 1) - ((i >> 1) + TREEBIN_SHIFT - 2);
}

inline TreeChunk* leftmost_child(TreeChunk* t) { return t->child[0] ? t->child[0] : t->child[1]; }

inline bool segment_holds(const Segment* s, const void* a) {
  return (const char*)a >= s->base && (const char*)a < s->base + s->size;
}

Segment* segment_holding(State* m, const void* a) {
  for (Segment* sp = &m->seg;; sp = sp->next) {
    if (!sp)
      return nullptr;
    if (segment_holds(sp, a))
      return sp;
  }
}

// True when a segment record other than ss's own lies inside ss.
bool has_segment_link(State* m, const Segment* ss) {
  for (Segment* sp = &m->seg; sp; sp = sp->next) {
    if ((const char*)sp >= ss->base && (const char*)sp < ss->base + ss->size)
      return true;
  }
  return false;
}

// Skips State::seg, which lies in the initial block. A segment's own record may go with it, but
// losing another segment's record would break the list.
bool holds_other_record(State* m, const Segment* ss) {
  for (Segment* sp = m->seg.next; sp; sp = sp->next) {
    if (sp != ss && segment_holds(ss, sp))
      return true;
  }
  return false;
}

size_t granularity_align(size_t s) { return (s + GRANULARITY - 1) & ~(GRANULARITY - 1); }

// Small bins.
void insert_small_chunk(State* m, Chunk* p, size_t s) {
  const u32 i = small_index(s);
  Chunk* b = smallbin_at(m, i);
  Chunk* f = b;
  if (!(m->smallmap & idx2bit(i)))
    m->smallmap |= idx2bit(i);
  else if (rtcheck(ok_address(m, b->fd)))
    f = b->fd;
  else
    corruption();
  b->fd = p;
  f->bk = p;
  p->fd = f;
  p->bk = b;
}

void unlink_small_chunk(State* m, Chunk* p, size_t s) {
  Chunk* f = p->fd;
  Chunk* b = p->bk;
  const u32 i = small_index(s);
  // Equal neighbours mean both are the bin head, so p was the last chunk. Clearing the bit is
  // enough: insert_small_chunk resets the links of a bin whose bit is clear.
  if (f == b) {
    m->smallmap &= ~idx2bit(i);
  } else if (rtcheck((f == smallbin_at(m, i) || ok_address(m, f)) &&
                     (b == smallbin_at(m, i) || ok_address(m, b)))) {
    f->bk = b;
    b->fd = f;
  } else {
    corruption();
  }
}

void unlink_first_small_chunk(State* m, Chunk* b, Chunk* p, u32 i) {
  Chunk* f = p->fd;
  if (b == f) {
    m->smallmap &= ~idx2bit(i);
  } else if (rtcheck(ok_address(m, f))) {
    b->fd = f;
    f->bk = b;
  } else {
    corruption();
  }
}

// The new designated victim; the old one (always small here) goes into its bin.
void replace_dv(State* m, Chunk* p, size_t s) {
  // Callers get here with a small nb that exceeds dvsize, so the old victim is below 256 bytes and
  // belongs in a small bin.
  if (m->dvsize != 0)
    insert_small_chunk(m, m->dv, m->dvsize);
  m->dvsize = s;
  m->dv = p;
}

// Tree bins.
void insert_large_chunk(State* m, TreeChunk* x, size_t s) {
  const u32 i = compute_tree_index(s);
  TreeChunk** h = treebin_at(m, i);
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if (!(m->treemap & idx2bit(i))) {
    m->treemap |= idx2bit(i);
    *h = x;
    // The root's parent is the bin slot itself. Being non-null, it tells the root from ring
    // members outside the trie.
    x->parent = (TreeChunk*)h;
    x->fd = x->bk = x;
    return;
  }
  TreeChunk* t = *h;
  size_t k = s << leftshift_for_tree_index(i);
  for (;;) {
    if (chunksize(t) != s) {
      TreeChunk** c = &t->child[(k >> (SIZE_T_BITSIZE - 1)) & 1];
      k <<= 1;
      if (*c) {
        t = *c;
      } else if (rtcheck(ok_address(m, c))) {
        *c = x;
        x->parent = t;
        x->fd = x->bk = x;
        return;
      } else {
        corruption();
      }
    } else {
      TreeChunk* f = t->fd;
      if (rtcheck(ok_address(m, t) && ok_address(m, f))) {
        t->fd = f->bk = x;
        x->fd = f;
        x->bk = t;
        x->parent = nullptr;
        return;
      }
      corruption();
    }
  }
}

// A chunk with ring mates is replaced by one of them, otherwise by a leaf from below it. A leaf
// can move up because everything in x's subtree shares the size bits that lead to x. A null parent
// means x was outside the trie, so leaving the ring is enough.
void unlink_large_chunk(State* m, TreeChunk* x) {
  TreeChunk* xp = x->parent;
  TreeChunk* r;
  if (x->bk != x) {
    TreeChunk* f = x->fd;
    r = x->bk;
    if (rtcheck(ok_address(m, f))) {
      f->bk = r;
      r->fd = f;
    } else {
      corruption();
    }
  } else {
    TreeChunk** rp;
    if ((r = *(rp = &x->child[1])) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
      TreeChunk** cp;
      while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr)
        r = *(rp = cp);
      if (rtcheck(ok_address(m, rp)))
        *rp = nullptr;
      else
        corruption();
    }
  }
  if (!xp)
    return;
  TreeChunk** h = treebin_at(m, x->index);
  if (x == *h) {
    if ((*h = r) == nullptr)
      m->treemap &= ~idx2bit(x->index);
  } else if (rtcheck(ok_address(m, xp))) {
    if (xp->child[0] == x)
      xp->child[0] = r;
    else
      xp->child[1] = r;
  } else {
    corruption();
  }
  if (!r)
    return;
  if (!rtcheck(ok_address(m, r)))
    corruption();
  r->parent = xp;
  if (TreeChunk* c0 = x->child[0]) {
    if (!rtcheck(ok_address(m, c0)))
      corruption();
    r->child[0] = c0;
    c0->parent = r;
  }
  if (TreeChunk* c1 = x->child[1]) {
    if (!rtcheck(ok_address(m, c1)))
      corruption();
    r->child[1] = c1;
    c1->parent = r;
  }
}

void insert_chunk(State* m, Chunk* p, size_t s) {
  if (is_small(s))
    insert_small_chunk(m, p, s);
  else
    insert_large_chunk(m, (TreeChunk*)p, s);
}

void unlink_chunk(State* m, Chunk* p, size_t s) {
  if (is_small(s))
    unlink_small_chunk(m, p, s);
  else
    unlink_large_chunk(m, (TreeChunk*)p);
}

// psize must already exclude the TOP_FOOT_SIZE bytes at the segment's end, which add_segment later
// needs for a record and fences. Resetting trim_check also turns trimming back on after sys_trim
// has disabled it.
void init_top(State* m, Chunk* p, size_t psize) {
  const size_t offset = align_offset(chunk2mem(p));
  p = chunk_plus_offset(p, offset);
  psize -= offset;
  m->top = p;
  m->topsize = psize;
  p->head = psize | PINUSE_BIT;
  chunk_plus_offset(p, psize)->head = TOP_FOOT_SIZE;
  m->trim_check = TRIM_THRESHOLD;
}

void init_bins(State* m) {
  for (u32 i = 0; i < NSMALLBINS; ++i) {
    Chunk* bin = smallbin_at(m, i);
    bin->fd = bin->bk = bin;
  }
}

void add_to_footprint(State* m, size_t size) {
  if ((m->footprint += size) > m->max_footprint)
    m->max_footprint = m->footprint;
}

// A request of its own region: offset word, size word, then the user memory, then two
// fencepost words.
void* direct_alloc(State* m, size_t nb) {
  // Adds room for the header and fence words and for alignment. The test against nb catches a
  // wrapped sum, and the upper limit keeps the u32 casts exact.
  const size_t size = granularity_align(nb + 6 * SIZE_T_SIZE + CHUNK_ALIGN_MASK);
  if (size <= nb || size > 0xFFFFFFFFu)
    return nullptr;
  char* mm = (char*)m->grow(u32(size), m->user);
  if (mm == GROW_FAILED)
    return nullptr;
  const size_t offset = align_offset(chunk2mem(mm));
  const size_t psize = size - offset - 4 * SIZE_T_SIZE;
  Chunk* p = (Chunk*)(mm + offset);
  // The distance back to the region's base, from which internal_free rebuilds the address and
  // length for release. PINUSE stays clear in the size word, so that is_direct looks at this one.
  p->prev_foot = offset | IS_DIRECT_BIT;
  p->head = psize | CINUSE_BIT;
  chunk_plus_offset(p, psize)->head = FENCEPOST_HEAD;
  chunk_plus_offset(p, psize + SIZE_T_SIZE)->head = 0;
  if (mm < m->least_addr)
    m->least_addr = mm;
  add_to_footprint(m, size);
  return chunk2mem(p);
}

// Serves nb from the start of a region that was put in front of the segment starting at oldbase.
void* prepend_alloc(State* m, char* newbase, char* oldbase, size_t nb) {
  // What nb leaves of the new region is joined to the old segment's first chunk if that is the
  // top, dv or another free chunk. If it is in use, the rest becomes a free chunk of its own and
  // the old first chunk loses its PINUSE bit.
  Chunk* p = align_as_chunk(newbase);
  Chunk* oldfirst = align_as_chunk(oldbase);
  const size_t psize = size_t((char*)oldfirst - (char*)p);
  Chunk* q = chunk_plus_offset(p, nb);
  size_t qsize = psize - nb;
  set_size_and_pinuse_of_inuse_chunk(p, nb);
  if (oldfirst == m->top) {
    const size_t tsize = m->topsize += qsize;
    m->top = q;
    q->head = tsize | PINUSE_BIT;
  } else if (oldfirst == m->dv) {
    const size_t dsize = m->dvsize += qsize;
    m->dv = q;
    set_size_and_pinuse_of_free_chunk(q, dsize);
  } else {
    if (!cinuse(oldfirst)) {
      const size_t nsize = chunksize(oldfirst);
      unlink_chunk(m, oldfirst, nsize);
      oldfirst = chunk_plus_offset(oldfirst, nsize);
      qsize += nsize;
    }
    set_free_with_pinuse(q, qsize, oldfirst);
    insert_chunk(m, q, qsize);
  }
  return chunk2mem(p);
}

// A new region becomes the segment of the top; the old top, less a record of the current
// segment and fenceposts at its end, goes into the bins.
void add_segment(State* m, char* tbase, size_t tsize, u32 flags) {
  char* old_top = (char*)m->top;
  Segment* oldsp = segment_holding(m, old_top);
  char* old_end = oldsp->base + oldsp->size;
  const size_t ssize = pad_request(sizeof(Segment));
  char* rawsp = old_end - (ssize + 4 * SIZE_T_SIZE + CHUNK_ALIGN_MASK);
  char* asp = rawsp + align_offset(chunk2mem(rawsp));
  // If the record's place is too close to old_top to leave a chunk before it, the record takes the
  // start of the old top and no remainder goes to the bins.
  char* csp = asp < old_top + MIN_CHUNK_SIZE ? old_top : asp;
  Chunk* sp = (Chunk*)csp;
  Segment* ss = (Segment*)chunk2mem(sp);
  Chunk* p = chunk_plus_offset(sp, ssize);

  init_top(m, (Chunk*)tbase, tsize - TOP_FOOT_SIZE);

  set_size_and_pinuse_of_inuse_chunk(sp, ssize);
  *ss = m->seg;
  // The previous contents now live in the old segment, so State::seg can describe the new region.
  // The segment holding the top is thus the head of the list.
  m->seg.base = tbase;
  m->seg.size = tsize;
  m->seg.flags = flags;
  m->seg.next = ss;

  // Fences fill the rest of the segment at one-word steps, so the chunk before them sees an in-use
  // neighbour and does not merge past the end.
  for (;;) {
    Chunk* nextp = chunk_plus_offset(p, SIZE_T_SIZE);
    p->head = FENCEPOST_HEAD;
    if ((char*)&nextp->head < old_end)
      p = nextp;
    else
      break;
  }

  if (csp != old_top) {
    Chunk* q = (Chunk*)old_top;
    const size_t psize = size_t(csp - old_top);
    Chunk* tn = chunk_plus_offset(q, psize);
    set_free_with_pinuse(q, psize, tn);
    insert_chunk(m, q, psize);
  }
}

// Serves nb (below the top size) from the start of the top chunk.
void* split_top(State* m, size_t nb) {
  // nb must be strictly below topsize, so a top chunk remains afterwards. Its PINUSE bit is set
  // because the chunk before it is being handed out.
  const size_t rsize = m->topsize -= nb;
  Chunk* p = m->top;
  Chunk* r = m->top = chunk_plus_offset(p, nb);
  r->head = rsize | PINUSE_BIT;
  set_size_and_pinuse_of_inuse_chunk(p, nb);
  return chunk2mem(p);
}

// Large requests first try a region of their own. Otherwise, or if that fails, the heap grows: the
// region extends the top's segment, is put in front of a grown segment it touches, or becomes a
// new segment. The initial block is left out of such joins even when the addresses meet.
void* sys_alloc(State* m, size_t nb) {
  if ((m->flags & USE_DIRECT_BIT) && nb >= DIRECT_THRESHOLD) {
    if (void* mem = direct_alloc(m, nb))
      return mem;
  }
  // The foot and one extra byte are included so that an aligned fresh region gives a top larger
  // than nb, as split_top requires.
  const size_t asize = granularity_align(nb + TOP_FOOT_SIZE + 1);
  if (asize <= nb || asize > 0xFFFFFFFFu)
    return nullptr;
  char* tbase = (char*)m->grow(u32(asize), m->user);
  if (tbase == GROW_FAILED)
    return nullptr;
  const size_t tsize = asize;
  add_to_footprint(m, tsize);

  Segment* sp = &m->seg;
  while (sp && tbase != sp->base + sp->size)
    sp = sp->next;
  if (sp && !(sp->flags & EXTERNAL_SEGMENT) && (sp->flags & GROWN_SEGMENT) && segment_holds(sp, m->top)) {
    sp->size += tsize;
    init_top(m, m->top, m->topsize + tsize);
  } else {
    if (tbase < m->least_addr)
      m->least_addr = tbase;
    sp = &m->seg;
    while (sp && sp->base != tbase + tsize)
      sp = sp->next;
    if (sp && !(sp->flags & EXTERNAL_SEGMENT) && (sp->flags & GROWN_SEGMENT)) {
      char* oldbase = sp->base;
      sp->base = tbase;
      sp->size += tsize;
      return prepend_alloc(m, tbase, oldbase, nb);
    }
    add_segment(m, tbase, tsize, GROWN_SEGMENT);
  }

  if (nb < m->topsize)
    return split_top(m, nb);
  return nullptr;
}

// Gives back every grown segment whose whole space is one free chunk.
size_t release_unused_segments(State* m) {
  size_t released = 0;
  Segment* pred = &m->seg;
  Segment* sp = pred->next;
  while (sp) {
    char* base = sp->base;
    const size_t size = sp->size;
    Segment* next = sp->next;
    if ((sp->flags & GROWN_SEGMENT) && !(sp->flags & EXTERNAL_SEGMENT)) {
      Chunk* p = align_as_chunk(base);
      const size_t psize = chunksize(p);
      // The first chunk must be free and reach the segment's foot, so that at most the segment's
      // own record and fences lie behind it.
      if (!cinuse(p) && (char*)p + psize >= base + size - TOP_FOOT_SIZE && !holds_other_record(m, sp)) {
        TreeChunk* tp = (TreeChunk*)p;
        // The chunk must leave dv or the trie before the memory goes, since unlinking reads it. If
        // release refuses, the chunk is put into the trie, even if it was dv before.
        if (p == m->dv) {
          m->dv = nullptr;
          m->dvsize = 0;
        } else {
          unlink_large_chunk(m, tp);
        }
        if (m->release(base, u32(size), m->user) == 0) {
          released += size;
          m->footprint -= size;
          sp = pred;
          sp->next = next;
        } else {
          insert_large_chunk(m, tp, psize);
        }
      }
    }
    pred = sp;
    sp = next;
  }
  return released;
}

void sys_trim(State* m) {
  size_t released = 0;
  if (m->topsize > TOP_FOOT_SIZE) {
    // Rounding up and taking one off keeps up to one granule above the foot: 2.5 granules round to
    // 3, so 2 are released, while exactly 1 gives 0.
    const size_t extra = ((m->topsize - TOP_FOOT_SIZE + (GRANULARITY - 1)) / GRANULARITY - 1) * GRANULARITY;
    Segment* sp = segment_holding(m, m->top);
    if (extra > 0 && !(sp->flags & EXTERNAL_SEGMENT) && (sp->flags & GROWN_SEGMENT) &&
        sp->size >= extra && !has_segment_link(m, sp)) {
      const size_t newsize = sp->size - extra;
      if (m->release(sp->base + newsize, u32(extra), m->user) == 0)
        released = extra;
    }
    if (released != 0) {
      sp->size -= released;
      m->footprint -= released;
      init_top(m, m->top, m->topsize - released);
    }
  }
  released += release_unused_segments(m);
  // Nothing came back, so later frees stop trying until init_top resets the threshold.
  if (released == 0)
    m->trim_check = MAX_SIZE_T;
}

// Takes tree chunk v for nb bytes; a remainder of rsize bytes becomes the designated victim or
// goes into its bin.
void* take_tree_chunk(State* m, TreeChunk* v, size_t nb, size_t rsize, bool remainder_to_dv) {
  if (rtcheck(ok_address(m, v))) {
    Chunk* r = chunk_plus_offset(v, nb);
    if (rtcheck(ok_next(v, r))) {
      unlink_large_chunk(m, v);
      if (rsize < MIN_CHUNK_SIZE) {
        set_inuse_and_pinuse((Chunk*)v, rsize + nb);
      } else {
        set_size_and_pinuse_of_inuse_chunk((Chunk*)v, nb);
        set_size_and_pinuse_of_free_chunk(r, rsize);
        if (remainder_to_dv)
          replace_dv(m, r, rsize);
        else
          insert_chunk(m, r, rsize);
      }
      return chunk2mem(v);
    }
  }
  corruption();
}

// A small nb is below the size of every tree chunk, so the subtractions cannot wrap and the lowest
// occupied bin holds the best fit. Its smallest chunk lies on the leftmost path, because left
// branches carry a 0 in the next size bit.
void* tmalloc_small(State* m, size_t nb) {
  const u32 i = bit2idx(least_bit(m->treemap));
  TreeChunk* v;
  TreeChunk* t;
  v = t = *treebin_at(m, i);
  size_t rsize = chunksize(t) - nb;
  while ((t = leftmost_child(t)) != nullptr) {
    const size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
  }
  return take_tree_chunk(m, v, nb, rsize, true);
}

void* tmalloc_large(State* m, size_t nb) {
  TreeChunk* v = nullptr;
  // Starting at 2^64 - nb (with a 64-bit size_t) rejects chunks that are too small: for nb 1200, a
  // chunk of 1040 wraps to 2^64 - 160, which is not below 2^64 - 1200.
  size_t rsize = size_t(0) - nb;
  TreeChunk* t;
  const u32 idx = compute_tree_index(nb);
  if ((t = *treebin_at(m, idx)) != nullptr) {
    // Down the trie along nb's bits, remembering the last right subtree not taken.
    size_t sizebits = nb << leftshift_for_tree_index(idx);
    TreeChunk* rst = nullptr;
    for (;;) {
      const size_t trem = chunksize(t) - nb;
      if (trem < rsize) {
        v = t;
        if ((rsize = trem) == 0)
          break;
      }
      TreeChunk* rt = t->child[1];
      t = t->child[(sizebits >> (SIZE_T_BITSIZE - 1)) & 1];
      // An untaken right subtree holds sizes above nb. The last one noted is the deepest, so its
      // sizes are the nearest.
      if (rt && rt != t)
        rst = rt;
      if (!t) {
        t = rst;
        break;
      }
      sizebits <<= 1;
    }
  }
  // nb's own bin had nothing that fits. Chunks in higher bins are larger than nb, so the smallest
  // one in the next occupied bin is the best fit.
  if (!t && !v) {
    const u32 leftbits = left_bits(idx2bit(idx)) & m->treemap;
    if (leftbits)
      t = *treebin_at(m, bit2idx(least_bit(leftbits)));
  }
  while (t) {
    const size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
    t = leftmost_child(t);
  }
  // If dv is smaller than nb the subtraction wraps to a huge value and v wins. If dv fits at least
  // as tightly, null sends the caller on to dv.
  if (v && rsize < size_t(m->dvsize - nb))
    return take_tree_chunk(m, v, nb, rsize, false);
  return nullptr;
}

void* internal_malloc(State* m, size_t bytes) {
  size_t nb;
  if (bytes <= MAX_SMALL_REQUEST) {
    nb = bytes < MIN_REQUEST ? MIN_CHUNK_SIZE : pad_request(bytes);
    u32 idx = small_index(nb);
    // Bit 0 now stands for the exact bin and bit 1 for the next. With nb 48, idx is 6; if bin 6 is
    // empty and bin 7 is not, idx moves to 7 and a 56-byte chunk is handed out.
    const u32 smallbits = m->smallmap >> idx;
    if (smallbits & 0x3u) {
      // The exact bin or the next one: taken whole.
      idx += ~smallbits & 1;
      Chunk* b = smallbin_at(m, idx);
      Chunk* p = b->fd;
      unlink_first_small_chunk(m, b, p, idx);
      set_inuse_and_pinuse(p, small_index2size(idx));
      return chunk2mem(p);
    }
    if (nb > m->dvsize) {
      if (smallbits != 0) {
        const u32 leftbits = (smallbits << idx) & left_bits(idx2bit(idx));
        const u32 i = bit2idx(least_bit(leftbits));
        Chunk* b = smallbin_at(m, i);
        Chunk* p = b->fd;
        unlink_first_small_chunk(m, b, p, i);
        const size_t rsize = small_index2size(i) - nb;
        if (rsize < MIN_CHUNK_SIZE) {
          set_inuse_and_pinuse(p, small_index2size(i));
        } else {
          set_size_and_pinuse_of_inuse_chunk(p, nb);
          Chunk* r = chunk_plus_offset(p, nb);
          set_size_and_pinuse_of_free_chunk(r, rsize);
          replace_dv(m, r, rsize);
        }
        return chunk2mem(p);
      }
      if (m->treemap != 0) {
        if (void* mem = tmalloc_small(m, nb))
          return mem;
      }
    }
  } else if (bytes >= MAX_REQUEST) {
    return nullptr;
  } else {
    nb = pad_request(bytes);
    if (m->treemap != 0) {
      if (void* mem = tmalloc_large(m, nb))
        return mem;
    }
  }

  if (nb <= m->dvsize) {
    const size_t rsize = m->dvsize - nb;
    Chunk* p = m->dv;
    if (rsize >= MIN_CHUNK_SIZE) {
      Chunk* r = m->dv = chunk_plus_offset(p, nb);
      m->dvsize = rsize;
      set_size_and_pinuse_of_free_chunk(r, rsize);
      set_size_and_pinuse_of_inuse_chunk(p, nb);
    } else {
      const size_t dvs = m->dvsize;
      m->dvsize = 0;
      m->dv = nullptr;
      set_inuse_and_pinuse(p, dvs);
    }
    return chunk2mem(p);
  }
  if (nb < m->topsize)
    return split_top(m, nb);
  return sys_alloc(m, nb);
}

// Merges backwards, then forwards, and only then decides where the result goes: top, dv or a bin.
// A neighbour taken from a bin is unlinked using its old size, before the merged size is written.
// mem must not be null; free filters that.
void internal_free(State* m, void* mem) {
  Chunk* p = mem2chunk(mem);
  if (!rtcheck(ok_address(m, p) && cinuse(p)))
    corruption();
  size_t psize = chunksize(p);
  Chunk* next = chunk_plus_offset(p, psize);
  if (!pinuse(p)) {
    size_t prevsize = p->prev_foot;
    if (prevsize & IS_DIRECT_BIT) {
      prevsize &= ~IS_DIRECT_BIT;
      // Grows psize back to the whole region: the offset before the chunk plus the four words that
      // direct_alloc left out of it.
      psize += prevsize + 4 * SIZE_T_SIZE;
      if (m->release((char*)p - prevsize, u32(psize), m->user) == 0)
        m->footprint -= psize;
      return;
    }
    Chunk* prev = chunk_minus_offset(p, prevsize);
    psize += prevsize;
    p = prev;
    if (!rtcheck(ok_address(m, prev)))
      corruption();
    if (p != m->dv) {
      unlink_chunk(m, p, prevsize);
    } else if ((next->head & INUSE_BITS) == INUSE_BITS) {
      // The chunk before is dv and the one after is in use, so dv simply grows. With a free chunk
      // after it, the code below merges that too and then updates or clears dv.
      m->dvsize = psize;
      set_free_with_pinuse(p, psize, next);
      return;
    }
  }
  if (!rtcheck(ok_next(p, next) && pinuse(next)))
    corruption();
  if (!cinuse(next)) {
    if (next == m->top) {
      const size_t tsize = m->topsize += psize;
      m->top = p;
      p->head = tsize | PINUSE_BIT;
      if (p == m->dv) {
        m->dv = nullptr;
        m->dvsize = 0;
      }
      if (tsize > m->trim_check)
        sys_trim(m);
      return;
    }
    if (next == m->dv) {
      const size_t dsize = m->dvsize += psize;
      m->dv = p;
      set_size_and_pinuse_of_free_chunk(p, dsize);
      return;
    }
    const size_t nsize = chunksize(next);
    psize += nsize;
    unlink_chunk(m, next, nsize);
    set_size_and_pinuse_of_free_chunk(p, psize);
    if (p == m->dv) {
      m->dvsize = psize;
      return;
    }
  } else {
    set_free_with_pinuse(p, psize, next);
  }
  insert_chunk(m, p, psize);
}

size_t state_size() { return pad_request(sizeof(State)); }

}  // namespace

// Returns null if the block cannot hold the state and a top foot, or if its end comes too near the
// end of the address space. The state becomes an in-use chunk and the space behind it the top. The
// block must outlive the heap, since the handle points into it.
void* create(void* base, size_t capacity, GrowCallback grow, ReleaseCallback release, void* user) {
  const size_t page_size = size_t(sysconf(_SC_PAGESIZE));
  if ((page_size & (page_size - 1)) != 0)
    abort();
  const size_t msize = state_size();
  if (capacity <= msize + TOP_FOOT_SIZE || capacity >= size_t(0) - (msize + TOP_FOOT_SIZE + page_size) ||
      uintptr_t(base) + capacity + page_size < uintptr_t(base))
    return nullptr;
  char* tbase = (char*)base;
  Chunk* msp = align_as_chunk(tbase);
  State* m = (State*)chunk2mem(msp);
  memset((void*)m, 0, msize);
  msp->head = msize | PINUSE_BIT | CINUSE_BIT;
  m->seg.base = m->least_addr = tbase;
  m->seg.size = m->footprint = m->max_footprint = capacity;
  m->magic = MAGIC;
  m->flags = USE_DIRECT_BIT | NONCONTIGUOUS_BIT;
  m->seg.flags = EXTERNAL_SEGMENT;
  m->grow = grow;
  m->release = release;
  m->user = user;
  init_bins(m);
  Chunk* mn = next_chunk(mem2chunk(m));
  init_top(m, mn, size_t((tbase + capacity) - (char*)mn) - TOP_FOOT_SIZE);
  return m;
}

// Gives back the grown segments. The initial block, with the state in it, stays with the caller,
// and the handle must not be used again. Direct regions are in no segment and are not released
// here.
void destroy(void* msp) {
  State* m = (State*)msp;
  // Records of later segments may live inside earlier ones: read them all before giving any back.
  struct Region {
    char* base;
    size_t size;
  };
  size_t count = 0;
  for (Segment* sp = &m->seg; sp; sp = sp->next) {
    if ((sp->flags & GROWN_SEGMENT) && !(sp->flags & EXTERNAL_SEGMENT))
      ++count;
  }
  if (count == 0)
    return;
  Region* regions = (Region*)alloca(count * sizeof(Region));
  size_t i = 0;
  for (Segment* sp = &m->seg; sp; sp = sp->next) {
    if ((sp->flags & GROWN_SEGMENT) && !(sp->flags & EXTERNAL_SEGMENT))
      regions[i++] = Region{sp->base, sp->size};
  }
  for (i = 0; i < count; ++i)
    m->release(regions[i].base, u32(regions[i].size), m->user);
}

// Allocates more than needed, carves an aligned chunk out of it and frees what is left in front
// and behind. An alignment that is not a power of two is rounded up, for example 100 to 128.
void* memalign(void* msp, size_t alignment, size_t bytes) {
  State* m = (State*)msp;
  if (alignment <= ALIGNMENT)
    return internal_malloc(m, bytes);
  if (alignment < MIN_CHUNK_SIZE)
    alignment = MIN_CHUNK_SIZE;
  if ((alignment & (alignment - 1)) != 0) {
    size_t a = ALIGNMENT << 1;
    while (a < alignment)
      a <<= 1;
    alignment = a;
  }
  if (bytes >= MAX_REQUEST - alignment)
    return nullptr;
  const size_t nb = request2size(bytes);
  const size_t req = nb + alignment + MIN_CHUNK_SIZE - CHUNK_OVERHEAD;
  char* mem = (char*)internal_malloc(m, req);
  if (!mem)
    return nullptr;
  void* leader = nullptr;
  void* trailer = nullptr;
  Chunk* p = mem2chunk(mem);
  if (size_t(mem) % alignment != 0) {
    // The first aligned position that leaves room for a free chunk before it.
    char* br = (char*)mem2chunk((void*)((size_t(mem) + alignment - 1) & (size_t(0) - alignment)));
    // With alignment 64 and mem at 0x1030, the aligned address 0x1040 leaves 16 bytes in front,
    // too few for the four words of a free chunk, so the result moves to 0x1080.
    char* pos = size_t(br - (char*)p) >= MIN_CHUNK_SIZE ? br : br + alignment;
    Chunk* newp = (Chunk*)pos;
    const size_t leadsize = size_t(pos - (char*)p);
    const size_t newsize = chunksize(p) - leadsize;
    if (is_direct(p)) {
      // The front of a direct chunk is not freed. Adding leadsize, which is even, keeps the
      // region's base reachable and the flag bit intact.
      newp->prev_foot = p->prev_foot + leadsize;
      newp->head = newsize | CINUSE_BIT;
    } else {
      set_inuse(newp, newsize);
      set_inuse(p, leadsize);
      leader = chunk2mem(p);
    }
    p = newp;
  }
  if (!is_direct(p)) {
    const size_t size = chunksize(p);
    if (size > nb + MIN_CHUNK_SIZE) {
      const size_t remainder_size = size - nb;
      Chunk* remainder = chunk_plus_offset(p, nb);
      // The remainder's size word still holds stray bytes: the first call sets its PINUSE bit, the
      // second keeps that bit and replaces the rest.
      set_inuse(p, nb);
      set_inuse(remainder, remainder_size);
      trailer = chunk2mem(remainder);
    }
  }
  if (leader)
    internal_free(m, leader);
  if (trailer)
    internal_free(m, trailer);
  return chunk2mem(p);
}

void free(void* msp, void* mem) {
  if (mem)
    internal_free((State*)msp, mem);
}

size_t usable_size(const void* mem) {
  if (!mem)
    return 0;
  const Chunk* p = mem2chunk(mem);
  return cinuse(p) ? chunksize(p) - overhead_for(p) : 0;
}

// Steps from chunk to chunk by size up to the segment's fences or the top, leaving out the state
// and the segment records; the top is reported last, as free. Sizes include the chunk overhead,
// and direct allocations do not appear because they are in no segment. The callback must not
// allocate or free here, since the walk continues from a size read before the call.
void walk(void* msp, WalkCallback callback, void* arg) {
  State* m = (State*)msp;
  Chunk* state_chunk = mem2chunk(m);
  for (Segment* s = &m->seg; s; s = s->next) {
    Chunk* q = align_as_chunk(s->base);
    while (segment_holds(s, q) && q != m->top && q->head != FENCEPOST_HEAD) {
      const size_t size = chunksize(q);
      bool own = q == state_chunk;
      for (Segment* r = m->seg.next; r && !own; r = r->next)
        own = chunk2mem(q) == (void*)r;
      if (!own)
        callback(chunk2mem(q), size, cinuse(q), arg);
      q = chunk_plus_offset(q, size);
    }
  }
  callback(chunk2mem(m->top), m->topsize, false, arg);
}

}  // namespace tundra::mspace
