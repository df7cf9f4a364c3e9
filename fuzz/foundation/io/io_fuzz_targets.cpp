/*
 * Feeds raw bytes to the decompressing buffer and to the archive readers, with a list of the error
 * messages each may end in. Every pass builds its streams and containers from the allocator it is
 * handed, so that what a reader fails to return shows there. Where the reporter returns, the calls
 * after a failed one still run, and the readers must stand that too.
 */
#include "fuzz/foundation/io/io_fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "foundation/error/error.h"
#include "fuzz/support/fuzz_support.h"
#include "foundation/io/archive.h"
#include "foundation/io/compressed_buffers.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

namespace {

using namespace fuzz;

// The most bytes read from one compressed stream: a count can claim far more than any input
// holds, and reading stops at the first error anyway.
constexpr u64 MAX_READ = 64u << 20;

const std::initializer_list<const char*> STREAM_ERRORS = {
    "corrupt stream",
    "Assertion failed: left > 0\nReading past end of file",
    "Assertion failed: n <= _size - _position\nReading past end of file",
};
const std::initializer_list<const char*> ARCHIVE_ERRORS = {
    "Assertion failed: n <= _size - _position\nReading past end of file",
    "Assertion failed: count <= archive.remaining() / 4\nCount exceeds the archive",
    "Assertion failed: length <= archive.remaining()\nCount exceeds the archive",
    "Assertion failed: u64(n) * least <= archive.remaining()\nCount exceeds the archive",
    "Assertion failed: offset <= stream_size && size <= stream_size - offset\nArchive range outside the stream",
    "Assertion failed: index < _pointers.size()\nPointer index ",
};

SharedPtr<InputBuffer> memory_stream(const uint8_t* data, size_t size, Allocator& a) {
  return SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a);
}

struct ArchivedRecord {
  u32 number = 0;
  IdString64 name;
  void deserialize(InputArchive& in) {
    read_element(in, number);
    read_element(in, name);
  }
};

}  // namespace

int fuzz_compressed_input(const uint8_t* data, size_t size) {
  in_both_modes(STREAM_ERRORS, [&](Allocator& a) {
    InputArchive source(memory_stream(data, size, a), a);
    InputArchive z(SharedPtr<InputBuffer>(a.make_new<CompressedFileInputBuffer>(source, a), a), a);
    // One byte more than a block, so that the largest read cannot be met from a single block.
    static char piece[STREAM_BLOCK_SIZE + 1];
    const u32 pieces[] = {1, 7, 4096, STREAM_BLOCK_SIZE + 1, 300};
    const u64 total = z.size() < MAX_READ ? z.size() : MAX_READ;
    u64 done = 0;
    for (u32 i = 0; done < total; ++i) {
      const u64 left = total - done;
      // The last piece is cut to what is left: a total of 10 is read as 1, 7 and 2 bytes.
      const u32 n = left < pieces[i % 5] ? u32(left) : pieces[i % 5];
      if (z.read(piece, n) != n)
        break;  // the reporter returned from a failure
      done += n;
    }
  });
  return 0;
}

int fuzz_archive_readers(const uint8_t* data, size_t size) {
  // Each reader starts on an archive of its own over the whole input.
  in_both_modes(ARCHIVE_ERRORS, [&](Allocator& a) {
    InputArchive in(memory_stream(data, size, a), a);
    Vector<String> strings(a);
    read_string_vector(strings, in);
  });
  in_both_modes(ARCHIVE_ERRORS, [&](Allocator& a) {
    InputArchive in(memory_stream(data, size, a), a);
    Vector<u32> numbers(a);
    numbers.deserialize(in);
    // Starts where the first vector stopped, so one input drives both the flat and the nested
    // form.
    Vector<Vector<u16>> nested(a);
    nested.deserialize(in);
  });
  in_both_modes(ARCHIVE_ERRORS, [&](Allocator& a) {
    InputArchive in(memory_stream(data, size, a), a);
    Vector<ArchivedRecord> records(a);
    records.deserialize(in);
    // Registered first so that the index taken from the input has an entry it can hit; an index
    // out of range ends in the last of ARCHIVE_ERRORS.
    in.add_pointer(&records);
    in.pointer(in.read_value<u32>());
  });
  in_both_modes(ARCHIVE_ERRORS, [&](Allocator& a) {
    InputArchive in(memory_stream(data, size, a), a);
    const u64 offset = in.read_value<u64>();
    const u64 length = in.read_value<u64>();
    // Offset and length are taken from the input unchecked, as refusing a range outside the stream
    // is the constructor's work.
    InputArchive part(in, offset, length);
    Vector<String> strings(a);
    read_string_vector(strings, part);
    in.read_value<u32>();  // the parent reads on at its own place
  });
  return 0;
}

}  // namespace tundra
