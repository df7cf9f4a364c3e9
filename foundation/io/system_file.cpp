/*
 * Wraps a system file handle and turns each failed call into an error that names the path.
 * Synchronous reads go through read, which needs all the bytes it asks for; asynchronous ones are
 * a read_async followed by a wait, with a flag that keeps a second read from starting in between.
 */
#include "foundation/io/system_file.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

SystemFile::SystemFile(FileHandle handle, u64 size, bool async, const char* path)
    : _handle(handle), _size(size), _async(async), _async_read_pending(false) {
  // A longer path is cut so that the terminator still fits.
  const size_t n = strnlen(path, MAX_SYSTEM_PATH - 1);
  memcpy(_path, path, n);
  _path[n] = 0;
}

SystemFile::~SystemFile() { XASSERT(!_async_read_pending); }

void SystemFile::read(void* destination, u32 n) {
  XASSERT(!_async);
  const i64 got = read_file(_handle, destination, n);
  if (got >= 0 && u64(got) == n)
    return;
  // What the file did not give reads as zeros, should the reporter return.
  const u64 kept = got < 0 ? 0 : u64(got);
  memset(static_cast<char*>(destination) + kept, 0, n - kept);
  if (got < 0)
    XERROR("Cannot read %s: %s", _path, system_error_text());
  else
    XERROR("Unexpected end of file %s", _path);
}

void SystemFile::write(const void* source, u32 n) {
  if (!write_file(_handle, source, n))
    XERROR("Cannot write %s: %s", _path, system_error_text());
}

u64 SystemFile::position() const {
  const i64 position = file_position(_handle);
  if (position < 0)
    XERROR("Cannot tell the position in %s: %s", _path, system_error_text());
  return u64(position);
}

void SystemFile::set_position(u64 position) {
  if (!set_file_position(_handle, position))
    XERROR("Cannot move to %llu in %s: %s", (unsigned long long)position, _path,
           system_error_text());
}

void SystemFile::close() {
  if (!close_file(_handle))
    XERROR("Cannot close %s: %s", _path, system_error_text());
  _handle = INVALID_FILE_HANDLE;
}

void SystemFile::read_async(u64 offset, void* destination, u32 n) {
  XASSERT(_async && !_async_read_pending);
  if (!_request.start(_handle, offset, destination, n))
    XERROR("Cannot read %s: %s", _path, system_error_text());
  _async_read_pending = true;
}

u32 SystemFile::wait() {
  XASSERT(_async_read_pending);
  if (!_async_read_pending)
    return 0;
  // The flag drops before the result is looked at: should XERROR leave by an exception, the
  // owner's destructor does not wait a second time for the same read.
  _async_read_pending = false;
  const i64 got = _request.wait();
  if (got < 0)
    XERROR("Cannot read %s: %s", _path, system_error_text());
  // A short count is no error here; the caller decides whether the bytes suffice, as
  // FileInputBuffer::fill does.
  return got < 0 ? 0 : u32(got);
}

}  // namespace tundra
