/*
 * Stores each text behind a pointer and measures it with strlen on demand, so a change of length
 * means a new block. The allocator pointer decides ownership: null marks a view whose text is
 * never freed, non-null marks a text to release unless it is the shared empty one. The mutators
 * build the new block completely before freeing the old one, since source and target may overlap.
 * The utilities in namespace string work on top of that, copying their input first where a resize
 * would free it.
 */
#include "foundation/collection/string.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "foundation/collection/vector.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {
// Recognised by its address, not its content: a one-byte block from resize(0) is also empty, yet
// it is freed like any other.
char g_empty_text[1] = {0};
}

String::String() : _allocator(nullptr), _text(g_empty_text) {}

String::String(const char* text) : _allocator(nullptr), _text(const_cast<char*>(text)) {}

String::String(Allocator& a) : _allocator(&a), _text(g_empty_text) {}

String::String(Allocator& a, const char* text) : _allocator(&a), _text(g_empty_text) {
  set(text, u32(strlen(text)));
}

String::String(Allocator& a, const char* text, u32 length) : _allocator(&a), _text(g_empty_text) {
  set(text, length);
}

// A static source shares its pointer with the copy, so both depend on the same outside text.
String::String(const String& other) : _allocator(other._allocator), _text(other._text) {
  if (_allocator) {
    _text = g_empty_text;
    set(other._text, other.size());
  }
}

String::~String() { free_text(); }

void String::free_text() {
  if (_allocator && _text != g_empty_text)
    _allocator->deallocate(_text);
}

String& String::operator=(const String& s) {
  if (this == &s)
    return *this;
  if (_allocator) {
    // Copy first: the source may share this string's text, and a failed copy keeps the old text.
    char* old = _text;
    set(s._text, s.size());
    if (old != g_empty_text)
      _allocator->deallocate(old);
  } else {
    // A static target never frees or copies, so it would be left dangling once a dynamic source
    // released its block.
    XASSERT_MSG(!s.is_dynamic(), "Cannot take static copy of dynamic string.");
    _text = s._text;
  }
  return *this;
}

// Walks the whole text on each call and stops at the first NUL, so bytes after an embedded NUL are
// not counted.
u32 String::size() const { return u32(strlen(_text)); }

// Overwrites _text without freeing it: a caller replacing a text keeps the old pointer and
// releases it afterwards. _text changes only after the allocation, so a throw leaves it intact.
void String::set(const char* text, u32 length) {
  XASSERT_MSG(_allocator, "String has no allocator");
  if (length == 0) {
    _text = g_empty_text;
    return;
  }
  char* block = static_cast<char*>(_allocator->allocate(length + 1, 4));
  memcpy(block, text, length);
  block[length] = 0;
  _text = block;
}

void String::clear() {
  XASSERT(is_dynamic());
  free_text();
  _text = g_empty_text;
}

void String::resize(u32 n) {
  XASSERT(is_dynamic());
  char* block = static_cast<char*>(_allocator->allocate(n + 1, 4));
  const u32 length = size();
  // A shorter text brings its NUL along, so the string ends at its old length until the new bytes
  // are written.
  memcpy(block, _text, length < n ? length + 1 : n);
  block[n] = 0;
  free_text();
  _text = block;
}

void String::append(const String& s) {
  XASSERT(is_dynamic());
  const u32 a = size(), b = s.size();
  char* block = static_cast<char*>(_allocator->allocate(a + b + 1, 4));
  memcpy(block, _text, a);
  // Reads s before free_text below, which makes appending a string to itself work.
  memcpy(block + a, s._text, b);
  block[a + b] = 0;
  free_text();
  _text = block;
}

void String::append_char(char c) {
  XASSERT(is_dynamic());
  const u32 a = size();
  char* block = static_cast<char*>(_allocator->allocate(a + 2, 4));
  memcpy(block, _text, a);
  block[a] = c;
  block[a + 1] = 0;
  free_text();
  _text = block;
}

void String::set_allocator(Allocator& a) {
  char* old = _text;
  Allocator* old_allocator = _allocator;
  _allocator = &a;
  try {
    set(old, u32(strlen(old)));
  } catch (...) {
    // set has not touched _text when it throws, so restoring the allocator brings back the old
    // state, including who frees the text.
    _allocator = old_allocator;
    throw;
  }
  if (old_allocator && old != g_empty_text)
    old_allocator->deallocate(old);
}

bool String::operator==(const String& other) const { return strcmp(_text, other._text) == 0; }

bool String::operator<(const String& other) const { return strcmp(_text, other._text) < 0; }

namespace string {

int find(const String& s, const String& sub) {
  const u32 length = s.size(), n = sub.size();
  if (n > length)
    return -1;
  // An empty sub matches at once, since comparing zero bytes gives equality.
  for (u32 i = 0; i + n <= length; ++i) {
    if (memcmp(s.c_str() + i, sub.c_str(), n) == 0)
      return int(i);
  }
  return -1;
}

void split_first(const String& s, const String& separator, String& head, String& tail) {
  // Empty texts are excluded because unrelated empty strings can share the same address.
  if (!s.empty() && (s.c_str() == head.c_str() || s.c_str() == tail.c_str())) {
    // Resizing head or tail would free the text being split.
    const String copy(s);
    split_first(copy, separator, head, tail);
    return;
  }
  const int at = find(s, separator);
  if (at < 0) {
    head = s;
    return;
  }
  const u32 head_length = u32(at);
  const u32 tail_start = head_length + separator.size();
  const u32 tail_length = s.size() - tail_start;
  head.resize(head_length);
  memcpy(head.data(), s.c_str(), head_length);
  tail.resize(tail_length);
  memcpy(tail.data(), s.c_str() + tail_start, tail_length);
}

// For "a,b" the first split gives head "a" and tail "b"; "a" is appended, then "b" moves to head
// with tail cleared, so the next round appends it and returns.
void split(const String& s, const String& separator, Vector<String>& out) {
  TempAllocator scratch;
  String head(scratch), tail(scratch);
  split_first(s, separator, head, tail);
  while (!head.empty()) {
    String& piece = *out.insert(out.end());  // bound to out's allocator
    try {
      piece = head;
    } catch (...) {
      // Takes the unfilled element out again; pieces appended earlier remain in out.
      out.erase(&piece);
      throw;
    }
    head.clear();
    if (tail.empty())
      return;
    if (find(tail, separator) < 0) {
      head = tail;  // the last piece
      tail.clear();
    } else {
      const String rest(tail);
      split_first(rest, separator, head, tail);
    }
  }
}

void replace(String& s, u32 position, u32 count, const String& with) {
  XASSERT(s.is_dynamic());
  const u32 length = s.size();
  XASSERT(position <= length);
  if (count > length - position)
    count = length - position;
  const u32 n = with.size();
  // Compared as integers because ordering pointers into unrelated blocks is not defined by the
  // language.
  const uintptr_t text = reinterpret_cast<uintptr_t>(s.c_str());
  const uintptr_t replacement = reinterpret_cast<uintptr_t>(with.c_str());
  if (n > 0 && replacement >= text && replacement <= text + length) {
    // The replacement is part of s, whose text is about to change or be freed.
    const String copy(*s.allocator(), with.c_str(), n);
    replace(s, position, count, copy);
    return;
  }
  const u32 moved = length - position - count;
  // Shrinking closes the gap before resize cuts the end off; growing needs the larger block before
  // the tail can move right. Replacing 3 characters at 1 in "abcdef" by "X" moves "ef" to index 2,
  // cuts to 4 characters and gives "aXef".
  if (n < count) {
    memmove(s.data() + position + n, s.data() + position + count, moved);
    s.resize(length + n - count);
  } else {
    s.resize(length + n - count);
    memmove(s.data() + position + n, s.data() + position + count, moved);
  }
  memcpy(s.data() + position, with.c_str(), n);
}

bool is_lowercase(const String& s) {
  for (const char* p = s.c_str(); *p; ++p) {
    // The cast matters for bytes above 127: isupper is undefined for negative values other than
    // EOF.
    if (isupper(static_cast<unsigned char>(*p)))
      return false;
  }
  return true;
}

const char* spaces(u32 n) {
  static const char SPACES[] =
      "                                                                                "
      "                                                                                "
      "                                        ";
  static_assert(sizeof SPACES == 201);
  XASSERT(n <= 200);
  // Points into the shared array so that n spaces remain before its NUL: for n = 4, index 196.
  return SPACES + 200 - n;
}

}  // namespace string

}  // namespace tundra
