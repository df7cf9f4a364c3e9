#pragma once

#include "foundation/memory/allocator.h"

namespace tundra {

// The engine's text: either dynamic, owning its text on an allocator, or static, a view of text
// it does not own (a literal or another owner's text). Every empty dynamic string points at one
// shared empty text that is never freed. Each operation that changes a dynamic string's text
// allocates a new block and frees the old one; there is no capacity reserve.
//
// Texts are byte strings ending in a NUL; the bytes may be raw, sizes are byte counts.
class String {
public:
  // A static empty string.
  String();
  // A static view of a text that outlives the string.
  String(const char* text);  // NOLINT: implicit on purpose, literals stand for strings
  // A dynamic empty string.
  explicit String(Allocator& a);
  // A dynamic copy of the text.
  String(Allocator& a, const char* text);
  String(Allocator& a, const char* text, u32 length);
  // Takes the source's allocator; a dynamic source's text is duplicated on it.
  String(const String& other);
  ~String();

  // A dynamic target takes a copy of the text on its own allocator; a static target takes the
  // source's pointer, and the source must be static.
  String& operator=(const String& other);

  const char* c_str() const { return _text; }
  u32 size() const;
  bool empty() const { return _text[0] == 0; }
  bool is_dynamic() const { return _allocator != nullptr; }
  Allocator* allocator() const { return _allocator; }
  // Writable bytes of a dynamic string's own block (after resize, for instance).
  char* data() { return _text; }

  // Frees a dynamic string's text; back to the shared empty text.
  void clear();
  // A new block of n + 1 bytes holding the first min(length, n) bytes and a NUL at n. Growing
  // leaves the bytes after the old terminator undefined until written. resize(0) allocates a
  // one-byte block.
  void resize(u32 n);
  void append(const String& s);
  void append_char(char c);
  // Moves the text onto another allocator; a static string becomes dynamic.
  void set_allocator(Allocator& a);

  bool operator==(const String& other) const;
  bool operator!=(const String& other) const { return !(*this == other); }
  // Byte order of the texts (unsigned bytes): the key order of SortMap and Map.
  bool operator<(const String& other) const;

private:
  // Puts a copy of the text into a fresh block, or the shared empty text; the old text must
  // already be released.
  void set(const char* text, u32 length);
  void free_text();

  Allocator* _allocator;
  char* _text;
};

// Two strings, as records of other systems pair them.
struct StringPair {
  explicit StringPair(Allocator& a) : first(a), second(a) {}
  StringPair(const String& a, const String& b) : first(a), second(b) {}
  String first;
  String second;
};

// Text utilities.
namespace string {

// The first index at which sub occurs in s, or -1; 0 for an empty sub.
int find(const String& s, const String& sub);
// When the separator occurs in s: head becomes the text before its first occurrence and tail the
// text after it (both must be dynamic). Otherwise head = s and tail is left as it is.
void split_first(const String& s, const String& separator, String& head, String& tail);
// Appends the pieces of s between separators to out (as strings on out's allocator), in order, up
// to the first empty piece: a text that begins with the separator gives nothing, two adjacent
// separators end the list and a trailing separator adds nothing.
void split(const String& s, const String& separator, Vector<String>& out);
// Replaces the `count` characters at `position` of a dynamic string by the text of `with`.
// The position must lie within the text; a count reaching past the end replaces the rest.
void replace(String& s, u32 position, u32 count, const String& with);
// True when no character is an upper-case letter.
bool is_lowercase(const String& s);
// A text of n spaces (n at most 200), for indentation.
const char* spaces(u32 n);

}  // namespace string

}  // namespace tundra
