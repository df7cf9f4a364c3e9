#pragma once

#include <cstring>

#include "foundation/utility/types.h"

namespace tundra {

// Every window and block of the byte streams, in bytes.
constexpr u32 STREAM_BLOCK_SIZE = 32768;

// A stream of bytes read through a window: callers (above all the input archives) copy bytes
// from the cursor and advance it; when the window is used up they call fill, which keeps the
// unread bytes and makes the following ones available.
class InputBuffer {
public:
  virtual ~InputBuffer() {}
  // Moves the stream so that the next byte read is the one at position. The base cannot move.
  virtual void set_position(u64 position) { (void)position; }
  // Makes more bytes available; reading past the end of the stream is fatal.
  virtual void fill() = 0;

  u64 position() const { return _position + u64(_cursor - _begin); }
  u32 available() const { return u32(_begin + _count - _cursor); }
  u64 size() const { return _size; }

protected:
  // The first step of every fill: moves the unread bytes to the start of window, which becomes
  // the window, and returns the bytes of the stream from there on.
  u64 keep_unread(char* window) {
    const u32 r = available();
    memmove(window, _cursor, r);
    _position += u64(_cursor - _begin);
    _begin = _cursor = window;
    _count = r;
    return _position < _size ? _size - _position : 0;
  }

public:
  u64 _size = 0;            // total bytes of the stream
  u64 _position = 0;        // stream position of the window's first byte
  char* _begin = nullptr;   // window start
  char* _cursor = nullptr;  // next byte to read
  u32 _count = 0;           // valid bytes in the window
};

// A stream of bytes written through a window: callers copy bytes to the cursor and advance it;
// when the window is full they call flush, which moves the bytes on and empties the window.
class OutputBuffer {
public:
  virtual ~OutputBuffer() {}
  // Moves the stream so that the next byte written lands at position. The base cannot move.
  virtual void set_position(u64 position) { (void)position; }
  // Moves the window's bytes on, empties the window and returns the new window position.
  virtual u64 flush() = 0;

  u64 position() const { return _position + u64(_cursor - _begin); }
  u32 available() const { return u32(_begin + _capacity - _cursor); }
  u64 size() const { return _size; }

  u64 _size = 0;            // the largest stream size allowed
  u64 _position = 0;        // stream position of the window's first byte
  char* _begin = nullptr;   // window start
  char* _cursor = nullptr;  // next byte to write
  u32 _capacity = 0;        // window size
};

}  // namespace tundra
