#pragma once

#include <ostream>
#include <streambuf>

namespace tundra {

// A stream buffer that forwards every character to a wrapped buffer and keeps track of the
// output column, so text can be indented to a column. It keeps no put area of its own: every
// character passes through overflow. A tab moves the column to the next multiple of 4 (the tab
// itself is forwarded); a newline back to 0.
class TabStreamBuf : public std::streambuf {
public:
  explicit TabStreamBuf(std::streambuf* wrapped) : _wrapped(wrapped), _column(0) {}
  int column() const { return _column; }

protected:
  int_type overflow(int_type c) override;
  int sync() override { return _wrapped->pubsync(); }

private:
  std::streambuf* _wrapped;
  int _column;
};

// An output stream over another stream's buffer that knows its column. Numbers are formatted in
// the classic locale.
class TabStream : public std::ostream {
public:
  explicit TabStream(std::ostream& os);
  int column() const { return _buf.column(); }
  // Writes spaces until the column is at least `column`.
  void indent_to(int column);

private:
  TabStreamBuf _buf;
};

}  // namespace tundra
