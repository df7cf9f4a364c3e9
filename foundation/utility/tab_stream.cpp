/*
 * Counts output columns while passing characters on, so that text can be padded to a column.
 */
#include "foundation/utility/tab_stream.h"

#include <locale>

namespace tundra {

TabStreamBuf::int_type TabStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return 0;
  const char ch = traits_type::to_char_type(c);
  if (ch == '\n')
    _column = 0;
  else if (ch == '\t')
    _column = _column / 4 * 4 + 4;
  else
    ++_column;
  return _wrapped->sputc(ch);
}

TabStream::TabStream(std::ostream& os) : std::ostream(nullptr), _buf(os.rdbuf()) {
  // The base starts with a null buffer because _buf is constructed after it; setting the buffer
  // here also clears the error state.
  rdbuf(&_buf);
  imbue(std::locale::classic());
}

void TabStream::indent_to(int column) {
  while (_buf.column() < column)
    put(' ');
}

}  // namespace tundra
