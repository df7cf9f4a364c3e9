/*
 * Moves file bytes through a block-sized window in each direction. For an asynchronous file, fill
 * waits for the read in flight, tops up the window from the read-ahead block and starts the next
 * read; a synchronous file is read straight into the window. Written bytes gather in the window
 * until flush hands them to the file, which moving and destruction both do first.
 */
#include "foundation/io/file_buffers.h"

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/memory/allocator.h"

namespace tundra {

FileInputBuffer::FileInputBuffer(const SystemFile& file, Allocator& allocator)
    : _file(file), _allocator(&allocator), _ahead_kept(0), _ahead_read_at(0) {
  _size = _file.size();
  _position = _file.position();
  _window = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _ahead = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _begin = _cursor = _window;
  _count = 0;
  if (_file.async())
    _file.read_async(_position, _ahead, STREAM_BLOCK_SIZE);
}

// The read in flight writes into _ahead, so it has to end before that block is freed.
FileInputBuffer::~FileInputBuffer() {
  // A failed fill leaves no read in flight.
  if (_file.async_read_pending())
    _file.wait();
  _allocator->deallocate(_window);
  _allocator->deallocate(_ahead);
  _file.close();
}

void FileInputBuffer::fill() {
  const u32 r = _count - u32(_cursor - _begin);
  const u64 left = keep_unread(_window);
  XASSERT_MSG(left > 0, "Reading past end of file");
  if (left == 0)
    return;

  if (!_file.async()) {
    // left counts the r kept bytes too, so at most left - r new ones are asked for; a short read
    // would be fatal.
    const u64 want = left - r < STREAM_BLOCK_SIZE - r ? left - r : STREAM_BLOCK_SIZE - r;
    _file.read(_window + r, u32(want));
    _count = r + u32(want);
    return;
  }

  // The read-ahead block holds the bytes that follow the window's r kept bytes.
  const u32 got = _file.async_read_pending() ? _file.wait() : 0;  // none after a failed fill
  const u32 valid = _ahead_kept == _ahead_read_at ? _ahead_kept + got : _ahead_kept;
  const u32 count = left < STREAM_BLOCK_SIZE ? u32(left) : STREAM_BLOCK_SIZE;
  const u32 taken = STREAM_BLOCK_SIZE - r;
  if (valid < count - r) {
    XERROR("Unexpected end of file %s", _file.path());
    return;
  }
  memcpy(_window + r, _ahead, valid < taken ? valid : taken);
  // Its last r bytes follow the new window; the next read brings the block after them.
  memmove(_ahead, _ahead + taken, r);
  // With a block of 1000, r = 100 and valid = 950, taken is 900: 50 bytes are kept while the next
  // read lands at 100, so the next fill counts only those 50.
  _ahead_kept = valid > taken ? (valid - taken < r ? valid - taken : r) : 0;
  // The window ends at _position + STREAM_BLOCK_SIZE and the r moved bytes follow it, so the read
  // starts after both.
  const u64 ahead_end = _position + STREAM_BLOCK_SIZE + r;
  _ahead_read_at = r;
  _file.read_async(ahead_end, _ahead + r, taken);
  _count = count;
}

void FileInputBuffer::set_position(u64 position) {
  if (_file.async_read_pending())
    _file.wait();
  _file.set_position(position);
  _position = position;
  _begin = _cursor = _window;
  _count = 0;
  if (_file.async()) {
    _ahead_kept = _ahead_read_at = 0;
    _file.read_async(position, _ahead, STREAM_BLOCK_SIZE);
  }
}

FileOutputBuffer::FileOutputBuffer(const SystemFile& file, Allocator& allocator)
    : _file(file), _allocator(&allocator) {
  _size = u64(INT64_MAX);
  _position = _file.position();
  _window = static_cast<char*>(allocator.allocate(STREAM_BLOCK_SIZE, 4));
  _begin = _cursor = _window;
  _capacity = STREAM_BLOCK_SIZE;
}

FileOutputBuffer::~FileOutputBuffer() {
  flush();
  _allocator->deallocate(_window);
  _file.close();
}

u64 FileOutputBuffer::flush() {
  XASSERT_MSG(position() <= size(), "Writing past end of file");
  const u32 n = u32(_cursor - _begin);
  if (n > 0)
    _file.write(_begin, n);
  _position += n;
  _cursor = _begin;
  return _position;
}

void FileOutputBuffer::set_position(u64 position) {
  // The gathered bytes belong at the old position, so they go out before the file moves.
  flush();
  _file.set_position(position);
  _position = position;
}

}  // namespace tundra
