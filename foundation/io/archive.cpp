/*
 * Moves raw bytes between callers and a stream's window, and keeps the tables that number objects.
 * The inline read and write serve what the window can take at once; the rest comes to read_through
 * and write_through, which go piece by piece and call fill or flush in between. An object's number
 * follows from the order of the add_pointer calls, so a reader has to add its objects in the order
 * the writer did. String vectors are built on the same calls, with their counts checked against
 * the bytes left.
 */
#include "foundation/io/archive.h"

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {

namespace {
constexpr u32 INITIAL_POINTER_CAPACITY = 10;

Allocator& default_table_allocator() {
  Allocator* a = default_allocator();
  XASSERT_MSG(a, "Archive pointer tables need the default allocator");
  return *a;
}
}  // namespace

InputArchive::InputArchive(const SharedPtr<InputBuffer>& buffer)
    : InputArchive(buffer, default_table_allocator()) {}

InputArchive::InputArchive(const SharedPtr<InputBuffer>& buffer, Allocator& table_allocator)
    : _buffer(buffer), _offset(0), _size(buffer->size()), _position(0), _pointers(table_allocator) {
  _pointers.set_capacity(INITIAL_POINTER_CAPACITY);
  // Null takes slot 0, so the first object added gets index 1, matching the output archive.
  _pointers.push_back(nullptr);
}

InputArchive::InputArchive(const InputArchive& parent, u64 offset, u64 size)
    : _buffer(parent._buffer), _offset(offset), _size(size), _position(0),
      _pointers(parent._pointers.allocator()) {
  const u64 stream_size = _buffer->size();
  XASSERT_MSG(offset <= stream_size && size <= stream_size - offset,
              "Archive range outside the stream");
  // offset counts from the start of the stream, not of the parent's range. Comparing size with
  // stream_size - offset avoids a sum that could wrap: with a stream of 100, offset 90 and size
  // 20, 20 exceeds 10 and the range becomes empty.
  if (offset > stream_size || size > stream_size - offset)
    _size = 0;
  _pointers.set_capacity(INITIAL_POINTER_CAPACITY);
  _pointers.push_back(nullptr);
}

u32 InputArchive::read_through(void* destination, u32 n) {
  InputBuffer& buffer = *_buffer;
  const u64 at = _offset + _position;
  // Another archive may have moved the shared stream since this one last read.
  if (buffer.position() != at)
    buffer.set_position(at);
  // After a failure that the reporter returns from, the reader finds zeros, never stale bytes.
  XASSERT_MSG(n <= _size - _position, "Reading past end of file");
  if (n > _size - _position) {
    memset(destination, 0, n);
    return 0;
  }

  const auto available = [&buffer] { return buffer.available(); };
  char* out = static_cast<char*>(destination);
  u32 bytes = n;
  while (bytes > 0) {
    if (available() == 0) {
      buffer.fill();
      if (available() == 0) {
        XASSERT(bytes <= available());
        // The fill brought nothing: the rest of the destination is zeroed and _position stays, so
        // the next read starts at the same place again.
        memset(out, 0, bytes);
        return 0;
      }
    }
    const u32 take = bytes < available() ? bytes : available();
    memcpy(out, buffer._cursor, take);
    buffer._cursor += take;
    out += take;
    bytes -= take;
  }
  _position += n;
  return n;
}

void* InputArchive::pointer(u32 index) const {
  XASSERT_MSG(index < _pointers.size(), "Pointer index %u out of range", index);
  return index < _pointers.size() ? _pointers[index] : nullptr;
}

OutputArchive::OutputArchive(const SharedPtr<OutputBuffer>& buffer)
    : OutputArchive(buffer, default_table_allocator()) {}

OutputArchive::OutputArchive(const SharedPtr<OutputBuffer>& buffer, Allocator& table_allocator)
    : _buffer(buffer), _pointers(table_allocator) {
  _pointers[nullptr] = 0;
}

void OutputArchive::add_pointer(const void* p) {
  // The size must be taken before the next line, which inserts p. Null is already in the table, so
  // the first object gets 1.
  const u32 index = _pointers.size();
  _pointers[p] = index;
}

u32 OutputArchive::pointer_index(const void* p) const {
  XASSERT(_pointers.has(p));
  return _pointers.has(p) ? _pointers.get(p) : 0;
}

void OutputArchive::write_through(const void* source, u32 n) {
  OutputBuffer& buffer = *_buffer;
  const auto available = [&buffer] { return buffer.available(); };
  const char* in = static_cast<const char*>(source);
  u32 bytes = n;
  while (bytes > 0) {
    if (available() == 0) {
      buffer.flush();
      if (available() == 0) {
        XASSERT(bytes <= available());
        return;
      }
    }
    // With an empty window of 32768 bytes, 40000 bytes go as 32768, a flush, then 7232 that stay
    // in the window.
    const u32 put = bytes < available() ? bytes : available();
    memcpy(buffer._cursor, in, put);
    buffer._cursor += put;
    in += put;
    bytes -= put;
  }
}

void write_string_vector(const Vector<String>& strings, OutputArchive& archive) {
  archive.write_value(strings.size());
  for (const String& s : strings) {
    const u32 length = s.size();
    archive.write_value(length);
    archive.write(s.c_str(), length);
  }
}

void read_string_vector(Vector<String>& strings, InputArchive& archive) {
  const u32 count = archive.read_value<u32>();
  // Each string takes at least its 4-byte length.
  XASSERT_MSG(count <= archive.remaining() / 4, "Count exceeds the archive");
  // Tested before the resize, so a damaged count cannot ask for a huge allocation: with 40 bytes
  // left, at most 10 strings are accepted.
  if (count > archive.remaining() / 4)
    return;
  strings.resize(count);
  for (String& s : strings) {
    const u32 length = archive.read_value<u32>();
    XASSERT_MSG(length <= archive.remaining(), "Count exceeds the archive");
    if (length > archive.remaining())
      return;
    if (!s.is_dynamic())
      s.set_allocator(strings.allocator());
    // A string that was in the vector before may still hold text, which an empty one has to drop.
    if (length == 0) {
      s.clear();
      continue;
    }
    s.resize(length);
    archive.read(s.data(), length);
  }
}

void write_element(OutputArchive& archive, const IdString32& id) { archive.write_value(id._id); }

void read_element(InputArchive& archive, IdString32& id) {
  id._id = archive.read_value<u32>();
  id._text = nullptr;
}

void write_element(OutputArchive& archive, const IdString64& id) { archive.write_value(id._id); }

void read_element(InputArchive& archive, IdString64& id) {
  id._id = archive.read_value<u64>();
  id._text = nullptr;
}

}  // namespace tundra
