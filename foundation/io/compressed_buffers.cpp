/*
 * Writes and reads a compressed stream inside an archive: an 8-byte count of the uncompressed
 * bytes, then one zlib stream that runs to the end of the source's range. On writing, full windows
 * are deflated into the target, and only the destructor ends the zlib stream and fills in the
 * count, so nothing else may write to the target in between. On reading, fill inflates into the
 * window and checks the end of the stream as soon as the promised bytes are out. The last function
 * makes the same checks over a whole stream, but answers with false where the reader reports an
 * error.
 */
#include "foundation/io/compressed_buffers.h"

#include <zlib.h>

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "foundation/memory/allocator.h"

namespace tundra {

namespace {

voidpf zlib_allocate(voidpf opaque, uInt items, uInt size) {
  const u64 bytes = u64(items) * u64(size);
  // The product is formed in 64 bits because the allocator takes a u32 size; a larger request is
  // refused, which zlib treats as being out of memory.
  if (bytes > 0xffffffffull)
    return Z_NULL;
  return static_cast<Allocator*>(opaque)->allocate(u32(bytes), 4);
}

void zlib_free(voidpf opaque, voidpf p) { static_cast<Allocator*>(opaque)->deallocate(p); }

z_stream* new_zstream(Allocator& allocator) {
  z_stream* s = allocator.make_new<z_stream>();
  // Zeroing also sets avail_in to 0, which makes the first inflate round fetch input before
  // anything else.
  memset(s, 0, sizeof(*s));
  s->zalloc = zlib_allocate;
  s->zfree = zlib_free;
  // zlib hands this pointer to both callbacks, so the allocator must outlive the stream state.
  s->opaque = &allocator;
  return s;
}

}  // namespace

CompressedFileOutputBuffer::CompressedFileOutputBuffer(OutputArchive& target, Allocator& allocator,
                                                       u32* stream_checksum)
    : _target(&target), _allocator(&allocator), _stream_checksum(stream_checksum), _compressed_checksum(0) {
  // The uncompressed size is known only at the end, so its place is remembered and 8 bytes are
  // held free for it.
  _header_position = target.buffer().position();
  const u64 placeholder = 0;
  target.write_value(placeholder);
  _size = u64(INT64_MAX);
  _position = 0;
  _window = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _output = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _begin = _cursor = _window;
  _capacity = STREAM_BLOCK_SIZE;
  z_stream* s = new_zstream(allocator);
  _zstream = s;
  const int err = deflateInit(s, Z_DEFAULT_COMPRESSION);
  XASSERT(err == Z_OK);
}

CompressedFileOutputBuffer::~CompressedFileOutputBuffer() {
  z_stream* s = static_cast<z_stream*>(_zstream);
  // Must come first: it pushes out the last window and zlib's own tail, and only then are total_in
  // and total_out final.
  deflate_window(Z_FINISH);
  const u64 uncompressed = s->total_in;
  // The count comes first in the archive but is known last. Its checksum is therefore taken now
  // and joined in front of the running one over the compressed bytes, giving the checksum of the
  // stream in archive order.
  if (_stream_checksum)
    *_stream_checksum = combine_checksums(checksum(&uncompressed, 8), _compressed_checksum, s->total_out);
  const int err = deflateEnd(s);
  XASSERT(err == Z_OK);
  // The count goes over its placeholder; the target then goes on after the compressed data.
  OutputBuffer& target = _target->buffer();
  const u64 end = target.position();
  // The target has to be able to move back; a stream whose set_position does nothing would get the
  // count after the data.
  target.set_position(_header_position);
  _target->write_value(uncompressed);
  target.set_position(end);
  _allocator->make_delete(s);
  _allocator->deallocate(_window);
  _allocator->deallocate(_output);
}

void CompressedFileOutputBuffer::deflate_window(int mode) {
  XASSERT_MSG(position() <= size(), "Writing past end of file");
  z_stream* s = static_cast<z_stream*>(_zstream);
  const u32 n = u32(_cursor - _begin);
  s->next_in = reinterpret_cast<Bytef*>(_begin);
  s->avail_in = n;
  for (;;) {
    // Without new input there is nothing to do unless finishing. Output that zlib still holds
    // comes out in a later call.
    if (s->avail_in == 0 && mode == Z_NO_FLUSH)
      break;
    s->next_out = reinterpret_cast<Bytef*>(_output);
    s->avail_out = STREAM_BLOCK_SIZE;
    const int err = deflate(s, mode);
    // No progress possible: everything given was taken and all output is out.
    if (err == Z_BUF_ERROR)
      break;
    XASSERT(err == Z_OK || err == Z_STREAM_END);
    const u32 produced = STREAM_BLOCK_SIZE - s->avail_out;
    if (produced > 0) {
      _target->write(_output, produced);
      if (_stream_checksum)
        _compressed_checksum = checksum(_output, produced, _compressed_checksum);
    }
    // Output space left over means deflate has taken all input (and, finishing, has ended).
    if (err == Z_STREAM_END || (mode == Z_NO_FLUSH && s->avail_out != 0))
      break;
  }
  // The window's start moves on by what was taken and the cursor goes back, so position() gives
  // the same value before and after.
  _position += n;
  _cursor = _begin;
}

u64 CompressedFileOutputBuffer::flush() {
  deflate_window(Z_NO_FLUSH);
  return _position;
}

// Compressed data can only be written in sequence, so the sole position accepted is the current
// one.
void CompressedFileOutputBuffer::set_position(u64 pos) { XASSERT(pos == position()); }

CompressedFileInputBuffer::CompressedFileInputBuffer(InputArchive& source, Allocator& allocator)
    : _source(&source), _allocator(&allocator), _ended(false) {
  _size = source.read_value<u64>();
  _position = 0;
  _window = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _input = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _begin = _cursor = _window;
  _count = 0;
  z_stream* s = new_zstream(allocator);
  _zstream = s;
  const int err = inflateInit(s);
  XASSERT(err == Z_OK);
  // A stream that promises nothing is never filled: whatever it holds is checked here.
  if (_size == 0) {
    try {
      finish();
    } catch (...) {
      // A constructor that throws runs no destructor, so the zlib state and both blocks are given
      // back here.
      release();
      throw;
    }
  }
}

CompressedFileInputBuffer::~CompressedFileInputBuffer() { release(); }

void CompressedFileInputBuffer::release() {
  z_stream* s = static_cast<z_stream*>(_zstream);
  const int err = inflateEnd(s);
  XASSERT(err == Z_OK);
  _allocator->make_delete(s);
  _allocator->deallocate(_window);
  _allocator->deallocate(_input);
}

void CompressedFileInputBuffer::fill() {
  const u32 r = available();
  const u64 left = keep_unread(_window);
  XASSERT_MSG(left > 0, "Reading past end of file");
  // left counts from the window's first byte and so includes the r unread ones; if it is no more
  // than r, the window already holds the rest of the stream.
  if (left <= r)
    return;

  // Never more than the stream promised: bytes past the count would be no part of it.
  const u32 room = left - r < STREAM_BLOCK_SIZE - r ? u32(left - r) : STREAM_BLOCK_SIZE - r;
  z_stream* s = static_cast<z_stream*>(_zstream);
  // New bytes go behind the unread ones. With r 100 and left 5000, room is 4900 and the window
  // ends up with the last 5000 bytes.
  s->next_out = reinterpret_cast<Bytef*>(_window + r);
  s->avail_out = room;
  for (;;) {
    // Input that zlib has not taken yet stays in the block, so the block is overwritten only once
    // it is used up.
    if (s->avail_in == 0)
      refill_input();
    const int err = inflate(s, Z_SYNC_FLUSH);
    const bool inflate_failed = err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR;
    if (inflate_failed) {
      XERROR("corrupt stream");
      return;
    }
    _count = r + (room - s->avail_out);
    if (err == Z_STREAM_END) {
      // Checked at once, not when a reader gets there: one that stops early must not be served
      // the start of a stream that promised more than it holds.
      if (_position + _count != _size || !at_source_end()) {
        XERROR("corrupt stream");
        return;
      }
      _ended = true;
      break;
    }
    // Another round is worth it only when all input was taken and the window still has room.
    if (err == Z_BUF_ERROR || s->avail_out == 0 || s->avail_in != 0)
      break;
  }
  // Data that ends before the count of bytes it promised.
  if (_count == r) {
    XERROR("corrupt stream");
    return;
  }
  // inflate can hand out the last byte before it has read the checksum behind it, so the end may
  // still have to be confirmed.
  if (_position + _count == _size && !_ended)
    finish();
}

bool CompressedFileInputBuffer::at_source_end() const {
  // Input is read ahead by up to a block, so the end is reached only when both that block and the
  // source's range are used up. The source must therefore be an archive whose range ends with the
  // zlib stream.
  return static_cast<const z_stream*>(_zstream)->avail_in == 0 && _source->remaining() == 0;
}

void CompressedFileInputBuffer::refill_input() {
  // At most one block of compressed bytes, and never past the end of the source's range.
  z_stream* s = static_cast<z_stream*>(_zstream);
  const u64 remaining = _source->remaining();
  const u32 n = remaining < STREAM_BLOCK_SIZE ? u32(remaining) : STREAM_BLOCK_SIZE;
  if (n > 0)
    _source->read(_input, n);
  s->next_in = reinterpret_cast<Bytef*>(_input);
  s->avail_in = n;
}

void CompressedFileInputBuffer::finish() {
  // Every promised byte is out: the zlib stream must end here, its checksum intact, with no
  // byte more.
  z_stream* s = static_cast<z_stream*>(_zstream);
  // Room for one byte that should never come: if inflate fills it, the stream holds more than its
  // count promises.
  char extra;
  for (;;) {
    if (s->avail_in == 0)
      refill_input();
    s->next_out = reinterpret_cast<Bytef*>(&extra);
    s->avail_out = 1;
    const int err = inflate(s, Z_SYNC_FLUSH);
    if (err == Z_STREAM_END && s->avail_out == 1) {
      // The zlib stream runs to the end of the source: bytes after it are no part of it.
      if (!at_source_end()) {
        XERROR("corrupt stream");
        return;
      }
      _ended = true;
      return;
    }
    // No progress, no input in hand and none left in the source: the stream was cut short.
    const bool stuck = err == Z_BUF_ERROR && s->avail_in == 0 && _source->remaining() == 0;
    if (s->avail_out == 0 || stuck || (err != Z_OK && err != Z_BUF_ERROR)) {
      XERROR("corrupt stream");
      return;
    }
  }
}

void CompressedFileInputBuffer::set_position(u64 pos) { XASSERT(pos == position()); }

bool compressed_stream_is_whole(InputArchive& source, u64 size, void* prefix, u32 prefix_size,
                                Allocator& allocator) {
  // The length is tested first so that a source too short for the count gives false instead of a
  // failed read. The source's position moves on as the stream is checked.
  if (source.remaining() < 8 || source.read_value<u64>() != size)
    return false;
  char* input = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  char* output = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  z_stream* s = new_zstream(allocator);
  bool whole = inflateInit(s) == Z_OK;
  u64 produced = 0;
  while (whole) {
    if (s->avail_in == 0) {
      const u64 remaining = source.remaining();
      const u32 n = remaining < STREAM_BLOCK_SIZE ? u32(remaining) : STREAM_BLOCK_SIZE;
      if (n > 0)
        source.read(input, n);
      s->next_in = reinterpret_cast<Bytef*>(input);
      s->avail_in = n;
    }
    s->next_out = reinterpret_cast<Bytef*>(output);
    s->avail_out = STREAM_BLOCK_SIZE;
    const int err = inflate(s, Z_SYNC_FLUSH);
    const u32 n = STREAM_BLOCK_SIZE - s->avail_out;
    if (produced < prefix_size) {
      // Only the part of this block that the prefix still lacks is copied: for a prefix of 100 and
      // blocks of 60, first 60 bytes, then 40. The prefix may be partly written even when the
      // result is false.
      const u64 k = prefix_size - produced < n ? prefix_size - produced : n;
      memcpy(static_cast<char*>(prefix) + produced, output, k);
    }
    produced += n;
    // Testing the size after every block stops data that expands beyond it at most one block too
    // far.
    if (produced > size || (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) ||
        (err == Z_BUF_ERROR && s->avail_in == 0 && source.remaining() == 0)) {
      whole = false;
      break;
    }
    if (err == Z_STREAM_END) {
      whole = produced == size && s->avail_in == 0 && source.remaining() == 0;
      break;
    }
  }
  inflateEnd(s);
  allocator.make_delete(s);
  allocator.deallocate(input);
  allocator.deallocate(output);
  // A stream shorter than the prefix also gives false, so true means that the prefix is completely
  // filled.
  return whole && produced >= prefix_size;
}

}  // namespace tundra
