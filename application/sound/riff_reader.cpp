#include "application/sound/riff_reader.h"

namespace tundra {

namespace {

constexpr u64 HEADER = 8;
constexpr u64 FIRST_SUBCHUNK = 12;  // past the "RIFF" header and the form type

u32 read_u32(const u8* at) {
  return u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24;
}

}  // namespace

RiffReader::RiffReader(const void* bytes, u64 size) : _bytes(static_cast<const u8*>(bytes)), _size(size) {
  if (size >= 4)
    _id = read_u32(_bytes);
  if (size >= 8) {
    _riff_size = read_u32(_bytes + 4);
    _riff_end = HEADER + _riff_size;
  }
  if (size >= FIRST_SUBCHUNK && _riff_size >= 4)
    _form_type = read_u32(_bytes + 8);
  rewind();
}

void RiffReader::rewind() {
  _cursor = FIRST_SUBCHUNK;
  _damaged = false;
}

bool RiffReader::next(RiffChunk& chunk) {
  if (_damaged || !whole() || _cursor + HEADER > _riff_end)
    return false;
  chunk.id = read_u32(_bytes + _cursor);
  chunk.size = read_u32(_bytes + _cursor + 4);
  const u64 data = _cursor + HEADER;
  chunk.offset = u32(data);
  if (data + chunk.size > _riff_end) {
    _damaged = true;
    _damaged_chunk = chunk;
    return false;
  }
  // The pad byte after an odd size may be missing when the chunk is the last one.
  _cursor = data + chunk.size + (chunk.size & 1);
  return true;
}

RiffReader::Name RiffReader::name(u32 id) {
  Name n;
  for (u32 i = 0; i < 4; ++i) {
    const char c = char(id >> (8 * i));
    n.text[i] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  n.text[4] = '\0';
  return n;
}

}  // namespace tundra
