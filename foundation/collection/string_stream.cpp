#include "foundation/collection/string_stream.h"

#include <cstring>
#include <locale>

namespace tundra {

StringStreamBuf::StringStreamBuf(Allocator& a) : _buffer(a) {}

StringStreamBuf::~StringStreamBuf() = default;

StringStreamBuf::int_type StringStreamBuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    _buffer.push_back(traits_type::to_char_type(c));
  return 0;
}

StringStream::StringStream(Allocator& a) : std::basic_ostream<char>(nullptr), _buf(a) {
  rdbuf(&_buf);
  imbue(std::locale::classic());
  // The stream would otherwise swallow an exception from the buffer into its bad bit.
  exceptions(std::ios_base::badbit);
}

StringStream::~StringStream() = default;

IStringStreamBuf::IStringStreamBuf(const char* text) : IStringStreamBuf(text, u32(strlen(text))) {}

IStringStreamBuf::IStringStreamBuf(const char* text, u32 size) {
  // The get area is only read: a put-back of a different character fails rather than writing.
  char* begin = const_cast<char*>(text);
  setg(begin, begin, begin + size);
}

IStringStreamBuf::~IStringStreamBuf() = default;

IStringStream::IStringStream(const char* text) : std::basic_istream<char>(nullptr), _buf(text) {
  rdbuf(&_buf);
  imbue(std::locale::classic());
}

IStringStream::IStringStream(const char* text, u32 size)
    : std::basic_istream<char>(nullptr), _buf(text, size) {
  rdbuf(&_buf);
  imbue(std::locale::classic());
}

IStringStream::~IStringStream() = default;

}  // namespace tundra
