#include "foundation/collection/string.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

namespace {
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
    XASSERT_MSG(!s.is_dynamic(), "Cannot take static copy of dynamic string.");
    _text = s._text;
  }
  return *this;
}

u32 String::size() const { return u32(strlen(_text)); }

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
    _allocator = old_allocator;
    throw;
  }
  if (old_allocator && old != g_empty_text)
    old_allocator->deallocate(old);
}

bool String::operator==(const String& other) const { return strcmp(_text, other._text) == 0; }

bool String::operator<(const String& other) const { return strcmp(_text, other._text) < 0; }

}  // namespace tundra
