#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// A chunk id as it is stored: four characters, the first in the lowest byte.
constexpr u32 fourcc(char a, char b, char c, char d) {
  return u32(u8(a)) | u32(u8(b)) << 8 | u32(u8(c)) << 16 | u32(u8(d)) << 24;
}

// One chunk of a RIFF file: its id and where its data lie, in bytes from the file's start.
struct RiffChunk {
  u32 id;
  u32 offset;  // of the data, past the 8-byte header
  u32 size;    // of the data, without the pad byte that follows an odd size
};

// Walks the chunks of a RIFF file held in memory. The file starts with a "RIFF" chunk whose data
// begin with a form type; the subchunks follow it, each an 8-byte header (id, little-endian size)
// and its data, padded to an even length. Sizes are checked, never trusted: the "RIFF" chunk must
// lie inside the file, and every subchunk inside the "RIFF" chunk.
class RiffReader {
public:
  RiffReader(const void* bytes, u64 size);

  // The first chunk's id and form type; 0 for what the file is too short to hold.
  u32 id() const { return _id; }
  u32 form_type() const { return _form_type; }
  // The "RIFF" chunk's declared size (the form type and the subchunks), and whether the file holds
  // all of it.
  u32 riff_size() const { return _riff_size; }
  bool whole() const { return _riff_end <= _size; }

  // The next subchunk in file order. False at the end of the "RIFF" chunk (fewer than 8 bytes left
  // there) or at a chunk that runs past it, which `damaged` then gives; once that happens every
  // later call is false too. Walks nothing while the file does not hold the whole "RIFF" chunk.
  bool next(RiffChunk& chunk);
  // The chunk that ran past the "RIFF" chunk, or null.
  const RiffChunk* damaged() const { return _damaged ? &_damaged_chunk : nullptr; }
  // Back to the first subchunk.
  void rewind();

  const u8* data(const RiffChunk& chunk) const { return _bytes + chunk.offset; }

  // The id as text for reports: its four characters, any that is not printable as '?'.
  struct Name {
    char text[5];
  };
  static Name name(u32 id);

private:
  const u8* _bytes;
  u64 _size;
  u32 _id = 0;
  u32 _form_type = 0;
  u32 _riff_size = 0;
  u64 _riff_end = 0;  // one past the "RIFF" chunk's data
  u64 _cursor = 0;    // the next subchunk's header
  bool _damaged = false;
  RiffChunk _damaged_chunk = {};
};

}  // namespace tundra
