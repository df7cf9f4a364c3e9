#pragma once

#include <istream>
#include <ostream>
#include <streambuf>

#include "foundation/collection/vector.h"

namespace tundra {

// The stream buffer of StringStream: every character goes into a Vector<char> on the allocator
// given at construction. Its put area is empty, so each character reaches overflow.
class StringStreamBuf : public std::basic_streambuf<char> {
public:
  explicit StringStreamBuf(Allocator& a);
  ~StringStreamBuf() override;

  Vector<char>& buffer() { return _buffer; }
  const Vector<char>& buffer() const { return _buffer; }

protected:
  // Appends the character; end-of-file is ignored. Returns 0 in both cases.
  int_type overflow(int_type c) override;

private:
  Vector<char> _buffer;
};

// A standard output stream that writes into a Vector<char>, so formatted text can be built on any
// allocator (typically a temp allocator). Numbers are formatted in the classic locale, whatever
// the process's locale. The result is the buffer: its size is the number of characters written
// and it is not terminated; a user that wants a C string appends a NUL to it.
//
// A fatal error raised while writing (a failed allocation, in the throwing error mode) passes out
// of the stream operator instead of being swallowed into the stream's bad bit.
class StringStream : public std::basic_ostream<char> {
public:
  explicit StringStream(Allocator& a);
  ~StringStream() override;

  Vector<char>& buffer() { return _buf.buffer(); }
  const Vector<char>& buffer() const { return _buf.buffer(); }

private:
  StringStreamBuf _buf;
};

// The stream buffer of IStringStream: its get area is the text itself, read in place. It never
// writes into the text and never refills, so the stream ends where the text does.
class IStringStreamBuf : public std::basic_streambuf<char> {
public:
  // Up to the text's terminating NUL.
  explicit IStringStreamBuf(const char* text);
  // The size bytes at text.
  IStringStreamBuf(const char* text, u32 size);
  ~IStringStreamBuf() override;
};

// A standard input stream over a text that stays where it is (no copy): values are extracted with
// the stream operators in the classic locale, whatever the process's locale. As with every
// standard stream, an extraction that fails to convert sets the fail bit and every later one reads
// nothing, so a loop `while (s >> v)` stops at the first value that is not one.
class IStringStream : public std::basic_istream<char> {
public:
  explicit IStringStream(const char* text);
  IStringStream(const char* text, u32 size);
  ~IStringStream() override;

private:
  IStringStreamBuf _buf;
};

}  // namespace tundra
