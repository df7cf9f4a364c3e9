#pragma once

#include <cstring>

#include "foundation/collection/vector.h"

namespace tundra {

// A byte stream of messages, each a 12-byte header and a payload, at 4-byte aligned offsets. The
// base of render contexts and render resource contexts; its readers walk it from `_start` to
// `_write`, stepping by each header's size rounded up to 4.
class CommandStream {
public:
  struct Header {
    u32 type;
    u32 size;         // bytes of header, padding and payload together
    u32 data_offset;  // from the header to the payload: 12 and the padding to a 4-byte place
  };
  static_assert(sizeof(Header) == 12);

  CommandStream(Allocator& a, u32 initial_capacity);

  // Appends a message of `size` payload bytes and returns the payload's place for the caller to
  // fill (valid until the next write). The buffer grows to the larger of twice its size and what
  // the message needs. Every state record and render command passes here: inline.
  void* write_message(u32 type, u32 size) {
    const u32 pos = _write;
    const u32 pad = payload_padding(pos);
    const u32 total = 12 + pad + size;
    if (pos + total > _buffer.size()) [[unlikely]]
      grow(pos + total);
    u8* at = _buffer.data() + pos;
    const Header h = {type, total, 12 + pad};
    memcpy(at, &h, sizeof h);
    _write = (pos + total + 3) & ~3u;
    return at + 12 + pad;
  }
  // Appends a message and copies its payload.
  void write_message(u32 type, const void* payload, u32 size);
  // The bytes a message of `size` payload bytes takes at `pos`, padding included.
  static u32 message_size(u32 pos, u32 size) { return 12 + payload_padding(pos) + size; }
  static u32 payload_padding(u32 pos) { return (4 - (pos + 12) % 4) % 4; }

  // Empties the stream; the buffer keeps its size.
  void rewind();
  // Empties the stream and gives back what its buffer holds beyond `capacity` bytes.
  void rewind_to(u32 capacity);

  u8* data() { return _buffer.data(); }
  const u8* data() const { return _buffer.data(); }
  u32 write_position() const { return _write; }
  u32 start() const { return _start; }
  u32 capacity() const { return _buffer.size(); }

  // Walks the messages from `begin` up to `end`; f(const Header&, const u8* payload).
  template <class F> void for_each_message(u32 begin, u32 end, F&& f) const {
    for (u32 pos = begin; pos < end;) {
      Header h;
      memcpy(&h, _buffer.data() + pos, sizeof h);
      f(h, _buffer.data() + pos + h.data_offset);
      pos = (pos + h.size + 3) & ~3u;
    }
  }

protected:
  Vector<u8> _buffer;
  u32 _write;
  u32 _start;

private:
  u32 aligned_start() const;
  // The buffer, grown for a message that ends at `needed`: out of line, as writes rarely need it.
  [[gnu::noinline, gnu::cold]] void grow(u32 needed);
};

}  // namespace tundra
