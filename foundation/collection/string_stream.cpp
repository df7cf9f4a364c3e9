#include "foundation/collection/string_stream.h"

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

}  // namespace tundra
