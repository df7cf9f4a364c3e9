#include "application/script/script_names.h"

#include <cstring>

#include "platform/os/critical_section.h"

namespace tundra {
namespace {

// Open addressing over the ids, twice as many slots as names; texts back to back in one block.
template <u32 MAX_NAMES, u32 MAX_BYTES> struct Names {
  static constexpr u32 SLOTS = 2 * MAX_NAMES;

  CriticalSection lock;
  u64 ids[SLOTS] = {};
  const char* texts[SLOTS] = {};
  u32 count = 0;
  u32 used = 0;
  char bytes[MAX_BYTES];

  // The kept text of the id, or null when it is new and the table full.
  const char* keep(u64 id, const char* text, u32 length) {
    ScopedLock scoped(&lock);
    u32 slot = u32(id) & (SLOTS - 1);
    for (; texts[slot]; slot = (slot + 1) & (SLOTS - 1))
      if (ids[slot] == id)
        return texts[slot];
    if (count == MAX_NAMES || used + length + 1 > MAX_BYTES)
      return nullptr;
    char* kept = bytes + used;
    memcpy(kept, text, length);
    kept[length] = 0;
    used += length + 1;
    ++count;
    ids[slot] = id;
    texts[slot] = kept;
    return kept;
  }
};

// Kept until the process ends: the engine holds the texts for as long as it likes.
template <class T> T& table() {
  static T* t = new T();
  return *t;
}

}  // namespace

const char* script_name(u64 id, const char* text, u32 length) {
  if (memchr(text, 0, length))
    return nullptr;
  return table<Names<MAX_SCRIPT_NAMES, MAX_SCRIPT_NAME_BYTES>>().keep(id, text, length);
}

const char* script_scope_name(u64 id, const char* text, u32 length) {
  const char* kept = table<Names<MAX_SCRIPT_SCOPE_NAMES, MAX_SCRIPT_SCOPE_NAME_BYTES>>().keep(id, text, length);
  return kept ? kept : OTHER_SCRIPT_SCOPE;
}

}  // namespace tundra
