#include "foundation/utility/id_string.h"

#include <cstdio>
#include <cstring>

#include "foundation/utility/id_string_repository.h"
#include "foundation/utility/murmur_hash.h"

namespace tundra {

namespace {

constexpr u32 RING_SIZE = 200;

// A ring of debug texts. Each thread has its own, so texts made for a fatal message on one
// thread are not overwritten by another.
struct TextRing {
  char buffer[RING_SIZE];
  u32 cursor = 0;

  // Writes text (with its terminator) at the cursor, going back to the start first when fewer
  // than `reserve` bytes remain.
  const char* put(const char* text, u32 reserve) {
    if (RING_SIZE - cursor < reserve)
      cursor = 0;
    char* out = buffer + cursor;
    const size_t n = strlen(text) + 1;
    memcpy(out, text, n);
    cursor += u32(n);
    return out;
  }
};

thread_local TextRing g_ring_64;
thread_local TextRing g_ring_32;

u64 hash_text(const String& s) { return murmur_hash_64(s.c_str(), int(s.size()), 0); }

}  // namespace

IdString64::IdString64(const String& s) : _id(hash_text(s)), _text(s.c_str()) {
  register_id_string(s, _id);
}

IdString32::IdString32(const String& s) : _text(s.c_str()) {
  const u64 id = hash_text(s);
  _id = u32(id >> 32);
  register_id_string(s, id);
}

const char* IdString64::to_string() const {
  char text[32];
  snprintf(text, sizeof text, "#ID[%llx]", static_cast<unsigned long long>(_id));
  return g_ring_64.put(text, 27);
}

const char* IdString32::to_string() const {
  char text[24];
  snprintf(text, sizeof text, "#ID[%x]", _id);
  return g_ring_32.put(text, 19);
}

// A name the program knows is written as its name: the id follows it nowhere.
const char* IdString64::report_name() const { return name_text(); }

const char* IdString32::report_name() const { return name_text(); }

// A text is kept unless it is the empty one beside an id of another text.
const char* IdString64::name_text() const {
  const char* name = _text && (*_text || _id == 0) ? _text : id_string_name(_id);
  return name ? name : to_string();
}

const char* IdString32::name_text() const {
  const char* name = _text && (*_text || _id == 0) ? _text : id_string_name32(_id);
  return name ? name : to_string();
}

}  // namespace tundra
