#pragma once

#include "foundation/io/byte_stream.h"

namespace tundra {

class Allocator;
class InputArchive;
class OutputArchive;

// zlib-compressed streams over an archive, with zlib's memory taken from an engine allocator.
//
// Format: the u64 little-endian count of uncompressed bytes, then one zlib stream (deflate data
// with the zlib header and checksum, default level) holding exactly that many bytes, running to
// the end of the archive's range.

// Compresses what is written into the target archive. The count goes first as a placeholder and
// is patched in place when the stream is destroyed; the target's stream must therefore be able
// to move back (a file), and it ends where the compressed data ends. Destroy this stream before
// the target archive. Only the current position can be set.
class CompressedFileOutputBuffer : public OutputBuffer {
public:
  // With stream_checksum, the checksum (see checksum.h) of the whole stream as it stands in the
  // target, the count included, is stored there when the stream is destroyed.
  CompressedFileOutputBuffer(OutputArchive& target, Allocator& allocator, u32* stream_checksum = nullptr);
  ~CompressedFileOutputBuffer() override;
  CompressedFileOutputBuffer(const CompressedFileOutputBuffer&) = delete;
  CompressedFileOutputBuffer& operator=(const CompressedFileOutputBuffer&) = delete;

  void set_position(u64 position) override;
  u64 flush() override;

private:
  void deflate_window(int mode);

  OutputArchive* _target;
  Allocator* _allocator;
  char* _window;
  char* _output;
  u64 _header_position;  // where the count's placeholder stands in the target's stream
  void* _zstream;        // zlib's deflate state record, from the allocator
  u32* _stream_checksum;
  u32 _compressed_checksum;  // of the compressed bytes written so far
};

// Decompresses from the source archive, whose range the zlib stream fills to its end. Data that
// ends early, does not decompress, holds more or fewer bytes than its count promises, or is
// followed by further bytes is the fatal error "corrupt stream"; no byte that zlib did not
// produce is ever made available. Only the current position can be set.
class CompressedFileInputBuffer : public InputBuffer {
public:
  CompressedFileInputBuffer(InputArchive& source, Allocator& allocator);
  ~CompressedFileInputBuffer() override;
  CompressedFileInputBuffer(const CompressedFileInputBuffer&) = delete;
  CompressedFileInputBuffer& operator=(const CompressedFileInputBuffer&) = delete;

  void set_position(u64 position) override;
  void fill() override;

private:
  void refill_input();
  // Checks that the zlib stream ends right after the last promised byte, and the source with it.
  void finish();
  // Zlib holds no unread input and the source has no byte left.
  bool at_source_end() const;
  void release();

  InputArchive* _source;
  Allocator* _allocator;
  char* _window;
  char* _input;
  void* _zstream;  // zlib's inflate state record, from the allocator
  bool _ended;     // zlib reported the end of its stream
};

// Whether the source holds, without a report either way, a compressed stream of exactly size
// bytes in the format above: the count, then one zlib stream that decompresses to size bytes with
// its checksum intact and runs to the end of the source's range. The first prefix_size bytes of
// the contents (at most size) are copied to prefix. Decompresses the whole stream.
bool compressed_stream_is_whole(InputArchive& source, u64 size, void* prefix, u32 prefix_size,
                                Allocator& allocator);

}  // namespace tundra
