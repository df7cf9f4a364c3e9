#include "application/script/script_names.h"

#include <cstring>

#include "platform/os/critical_section.h"

namespace tundra {
namespace {

// Open addressing over the ids, twice as many slots as names; texts back to back in one block.
constexpr u32 SLOTS = 2 * MAX_SCRIPT_NAMES;

struct Names {
  CriticalSection lock;
  u64 ids[SLOTS] = {};
  const char* texts[SLOTS] = {};
  u32 count = 0;
  u32 used = 0;
  char bytes[MAX_SCRIPT_NAME_BYTES];
};

// Kept until the process ends: the engine holds the texts for as long as it likes.
Names& names() {
  static Names* n = new Names();
  return *n;
}

}  // namespace

const char* script_name(u64 id, const char* text, u32 length) {
  if (memchr(text, 0, length))
    return nullptr;
  Names& n = names();
  ScopedLock lock(&n.lock);
  u32 slot = u32(id) & (SLOTS - 1);
  for (; n.texts[slot]; slot = (slot + 1) & (SLOTS - 1))
    if (n.ids[slot] == id)
      return n.texts[slot];
  if (n.count == MAX_SCRIPT_NAMES || n.used + length + 1 > MAX_SCRIPT_NAME_BYTES)
    return nullptr;
  char* kept = n.bytes + n.used;
  memcpy(kept, text, length);
  kept[length] = 0;
  n.used += length + 1;
  ++n.count;
  n.ids[slot] = id;
  n.texts[slot] = kept;
  return kept;
}

}  // namespace tundra
