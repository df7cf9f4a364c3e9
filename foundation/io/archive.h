#pragma once

#include <cstring>
#include <type_traits>

#include "foundation/collection/hash_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/io/byte_stream.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// Readers and writers of raw records over a shared byte stream. Fields go out and come back as
// their little-endian in-memory bytes, with no tags, no alignment and no byte swapping.
//
// Several input archives can share one stream, each with its own range and read position: every
// read first moves the stream to the archive's own place. Reads are checked against the range, so
// data that claims more than the archive holds is a fatal error, never a read beyond it.
//
// Both archives carry a pointer table that turns references between objects into indices on
// writing and back into addresses on reading; index 0 stands for null.
class InputArchive {
public:
  // The whole stream; the pointer table lives on the default allocator.
  explicit InputArchive(const SharedPtr<InputBuffer>& buffer);
  InputArchive(const SharedPtr<InputBuffer>& buffer, Allocator& table_allocator);
  // The range [offset, offset + size) of the parent's stream, with a pointer table of its own.
  InputArchive(const InputArchive& parent, u64 offset, u64 size);
  // Shares the stream; copies the range, position and pointer table.
  InputArchive(const InputArchive& other) = default;
  InputArchive& operator=(const InputArchive&) = delete;

  // Reads n bytes; returns n. Reads that the stream's window holds at the archive's place are a
  // copy and nothing more.
  u32 read(void* destination, u32 n) {
    InputBuffer& b = *_buffer;
    if (n <= b.available() && n <= _size - _position && b.position() == _offset + _position) {
      memcpy(destination, b._cursor, n);
      b._cursor += n;
      _position += n;
      return n;
    }
    return read_through(destination, n);
  }
  template <class T> T read_value() {
    T value;
    read(&value, sizeof(T));
    return value;
  }

  u64 size() const { return _size; }
  u64 position() const { return _position; }
  // Bytes left in the range.
  u64 remaining() const { return _size - _position; }
  InputBuffer& buffer() const { return *_buffer; }

  // An object just read: it gets the next index.
  void add_pointer(void* p) { _pointers.push_back(p); }
  // The object of a stored index; 0 is null.
  void* pointer(u32 index) const;

private:
  // Moves the stream to the archive's place and refills its window as needed.
  u32 read_through(void* destination, u32 n);

  SharedPtr<InputBuffer> _buffer;
  u64 _offset;
  u64 _size;
  u64 _position;
  Vector<void*> _pointers;
};

class OutputArchive {
public:
  // The pointer table lives on the default allocator.
  explicit OutputArchive(const SharedPtr<OutputBuffer>& buffer);
  OutputArchive(const SharedPtr<OutputBuffer>& buffer, Allocator& table_allocator);
  OutputArchive(const OutputArchive&) = delete;
  OutputArchive& operator=(const OutputArchive&) = delete;

  void write(const void* source, u32 n) {
    OutputBuffer& b = *_buffer;
    if (n <= b.available()) {
      memcpy(b._cursor, source, n);
      b._cursor += n;
      return;
    }
    write_through(source, n);
  }
  template <class T> void write_value(const T& value) { write(&value, sizeof(T)); }

  OutputBuffer& buffer() const { return *_buffer; }

  // An object just written: it gets the next index (the first one 1).
  void add_pointer(const void* p);
  // The stored index of a reference; the object must have been written, null is 0.
  u32 pointer_index(const void* p) const;

private:
  // Drains the stream's window as it fills.
  void write_through(const void* source, u32 n);

  SharedPtr<OutputBuffer> _buffer;
  HashMap<const void*, u32> _pointers;
};

// u32 count, then for each string a u32 length and its bytes (no terminating zero).
void write_string_vector(const Vector<String>& strings, OutputArchive& archive);
// The reverse; the strings are made on the vector's allocator.
void read_string_vector(Vector<String>& strings, InputArchive& archive);

// The serialisation of one element, as containers use it: numbers and enums as their
// little-endian bytes, ids as their numbers (a read id has no text), records and containers
// through their own serialize (OutputArchive&) const and deserialize (InputArchive&) members.
template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void write_element(OutputArchive& archive, const T& value) {
  archive.write(&value, sizeof(T));
}
template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void read_element(InputArchive& archive, T& value) {
  archive.read(&value, sizeof(T));
}
template <class T>
  requires requires(const T& t, OutputArchive& a) { t.serialize(a); }
void write_element(OutputArchive& archive, const T& value) {
  value.serialize(archive);
}
template <class T>
  requires requires(T& t, InputArchive& a) { t.deserialize(a); }
void read_element(InputArchive& archive, T& value) {
  value.deserialize(archive);
}
void write_element(OutputArchive& archive, const IdString32& id);
void read_element(InputArchive& archive, IdString32& id);
void write_element(OutputArchive& archive, const IdString64& id);
void read_element(InputArchive& archive, IdString64& id);

}  // namespace tundra
