#pragma once

#include "foundation/io/byte_stream.h"
#include "foundation/io/system_file.h"

namespace tundra {

class Allocator;

// Reads a file through a window of STREAM_BLOCK_SIZE bytes. An asynchronous file also keeps the
// block that follows the window requested from the system while the caller works on the window,
// so a fill finds it read. Takes the file over and closes it when destroyed.
class FileInputBuffer : public InputBuffer {
public:
  FileInputBuffer(const SystemFile& file, Allocator& allocator);
  ~FileInputBuffer() override;
  FileInputBuffer(const FileInputBuffer&) = delete;
  FileInputBuffer& operator=(const FileInputBuffer&) = delete;

  void set_position(u64 position) override;
  void fill() override;

private:
  SystemFile _file;
  Allocator* _allocator;
  char* _window;
  char* _ahead;  // the read-ahead block
  // Bytes at the start of the read-ahead block that hold file data, not counting what the read
  // in flight brings; that read writes at _ahead_read_at. When the two differ the file ended
  // inside the kept bytes, and what the read brings after the gap is not used.
  u32 _ahead_kept;
  u32 _ahead_read_at;
};

// Writes a file through a window of STREAM_BLOCK_SIZE bytes, from the file position it was
// opened at (the end of the file when appending). Takes the file over; its last bytes are
// written and the file closed when it is destroyed.
class FileOutputBuffer : public OutputBuffer {
public:
  FileOutputBuffer(const SystemFile& file, Allocator& allocator);
  ~FileOutputBuffer() override;
  FileOutputBuffer(const FileOutputBuffer&) = delete;
  FileOutputBuffer& operator=(const FileOutputBuffer&) = delete;

  void set_position(u64 position) override;
  u64 flush() override;

private:
  SystemFile _file;
  Allocator* _allocator;
  char* _window;
};

}  // namespace tundra
