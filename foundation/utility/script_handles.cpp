#include "foundation/utility/script_handles.h"

#include <atomic>
#include <cstdlib>

#include "foundation/error/error.h"
#include "platform/os/critical_section.h"

namespace tundra {
namespace script_handles {
namespace {

constexpr u32 PAGE_BITS = 12;
constexpr u32 PAGE_SLOTS = 1u << PAGE_BITS;
constexpr u32 PAGE_COUNT = MAX_SLOTS / PAGE_SLOTS;
constexpr u64 LIVE = 1ull << 32;
constexpr u32 NO_SLOT = ~0u;

// state: LIVE | kind << 16 | generation while live; the next generation without LIVE when free.
struct Slot {
  std::atomic<u64> state;
  std::atomic<void*> object;
  u32 next_free;  // under the lock
};

struct Table {
  std::atomic<Slot*> pages[PAGE_COUNT];
  CriticalSection lock;
  u32 used = 0;  // slots ever handed out
  u32 free_head = NO_SLOT;
  std::atomic<u32> live{0};
};

// Built on first use and kept until the process ends: handles may be released by objects that
// outlive every static destructor order.
Table& table() {
  static Table* t = new Table();
  return *t;
}

Slot* slot_of(Table& t, u64 slot) {
  Slot* page = t.pages[slot >> PAGE_BITS].load(std::memory_order_acquire);
  return page ? page + (slot & (PAGE_SLOTS - 1)) : nullptr;
}

u64 encode(u32 kind, u32 generation, u32 slot) {
  return u64(kind) << KIND_SHIFT | u64(generation) << GENERATION_SHIFT | u64(slot) << 1 | 1;
}

const char* const NAMES[SCRIPT_KIND_COUNT] = {"Unit",     "Camera",   "Light", "LineObject", "Material",
                                               "Viewport", "Actor", "Mover", "Gui"};

}  // namespace

const char* kind_name(u32 kind) { return kind < SCRIPT_KIND_COUNT ? NAMES[kind] : "unknown object"; }

u64 make(u32 kind, void* object) {
  XASSERT(kind > SCRIPT_KIND_UNIT && kind < SCRIPT_KIND_COUNT);
  Table& t = table();
  ScopedLock lock(&t.lock);
  u32 index = t.free_head;
  Slot* s;
  if (index != NO_SLOT) {
    s = slot_of(t, index);
    t.free_head = s->next_free;
  } else {
    // Every slot taken: a script holds that many objects at once (one that makes an object each
    // frame and never destroys it, say). The caller answers the script; nothing here is damaged.
    if (t.used == MAX_SLOTS)
      return 0;
    index = t.used++;
    std::atomic<Slot*>& page = t.pages[index >> PAGE_BITS];
    if (!page.load(std::memory_order_relaxed)) {
      // Zeroed: every slot starts free at generation 0.
      Slot* fresh = static_cast<Slot*>(std::calloc(PAGE_SLOTS, sizeof(Slot)));
      XASSERT(fresh != nullptr);
      page.store(fresh, std::memory_order_release);
    }
    s = slot_of(t, index);
  }
  const u32 generation = u32(s->state.load(std::memory_order_relaxed) & 0xffff);
  s->object.store(object, std::memory_order_relaxed);
  s->state.store(LIVE | u64(kind) << 16 | generation, std::memory_order_release);
  t.live.fetch_add(1, std::memory_order_relaxed);
  return encode(kind, generation, index);
}

void release(u64 handle) {
  if (handle == 0)
    return;
  Table& t = table();
  ScopedLock lock(&t.lock);
  const u32 index = u32(handle >> 1) & (MAX_SLOTS - 1);
  Slot* s = slot_of(t, index);
  if (!s)
    return;
  const u64 state = s->state.load(std::memory_order_relaxed);
  const u64 expected = LIVE | (handle >> KIND_SHIFT & 0xf) << 16 | (handle >> GENERATION_SHIFT & 0xffff);
  if (state != expected)
    return;
  s->state.store((state + 1) & 0xffff, std::memory_order_release);
  s->object.store(nullptr, std::memory_order_relaxed);
  s->next_free = t.free_head;
  t.free_head = index;
  t.live.fetch_sub(1, std::memory_order_relaxed);
}

u32 kind_of(u64 value) {
  if ((value & 1) == 0 || value >> 32 == 0 || value >> 40 != 0)
    return SCRIPT_KIND_COUNT;
  const u32 kind = u32(value >> KIND_SHIFT);
  return kind > SCRIPT_KIND_UNIT && kind < SCRIPT_KIND_COUNT ? kind : SCRIPT_KIND_COUNT;
}

void* lookup(u64 handle, u32 kind) {
  if (kind_of(handle) != kind)
    return nullptr;
  Table& t = table();
  Slot* s = slot_of(t, u32(handle >> 1) & (MAX_SLOTS - 1));
  if (!s)
    return nullptr;
  const u64 expected = LIVE | u64(kind) << 16 | (handle >> GENERATION_SHIFT & 0xffff);
  if (s->state.load(std::memory_order_acquire) != expected)
    return nullptr;
  void* object = s->object.load(std::memory_order_acquire);
  // Released (and perhaps made again) while the object was read: the handle is stale.
  if (s->state.load(std::memory_order_acquire) != expected)
    return nullptr;
  return object;
}

u32 live_count() { return table().live.load(std::memory_order_relaxed); }

}  // namespace script_handles
}  // namespace tundra
