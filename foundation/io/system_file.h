#pragma once

#include "foundation/utility/types.h"
#include "platform/os/file.h"

namespace tundra {

// An open file of the system with its size when opened, as the file streams use it. It does not
// close the file when destroyed: its owner calls close. An asynchronous file reads through
// read_async and wait, with at most one read in flight, never through read.
//
// Every failure of the system is fatal and names the file; a file that ends before the bytes a
// read needs is fatal too, so no read ever hands out bytes the file did not give.
class SystemFile {
public:
  // path is only kept for messages.
  SystemFile(FileHandle handle, u64 size, bool async, const char* path);
  ~SystemFile();

  // Reads exactly n bytes at the file position.
  void read(void* destination, u32 n);
  void write(const void* source, u32 n);
  u64 position() const;
  // From the start of the file.
  void set_position(u64 position);
  void close();

  // Starts reading n bytes at offset; wait gives the bytes read, fewer only when the file ends.
  void read_async(u64 offset, void* destination, u32 n);
  u32 wait();

  u64 size() const { return _size; }
  bool async() const { return _async; }
  bool async_read_pending() const { return _async_read_pending; }
  const char* path() const { return _path; }

private:
  FileHandle _handle;
  u64 _size;
  bool _async;
  bool _async_read_pending;
  AsyncFileRead _request;
  char _path[MAX_SYSTEM_PATH];
};

}  // namespace tundra
