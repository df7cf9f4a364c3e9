#pragma once

#include <bit>
#include <cstring>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"

namespace tundra {

// A const config: a DynamicConfigValue tree flattened into one read-only block that is stored
// as it is and read without parsing or allocation (the settings, "config" resources, the settings
// of shader libraries).
//
// Blob layout (little-endian 32-bit words; every reference is an offset from the blob's first
// byte, in memory as on disk, so a blob reads the same wherever it is copied):
//   root record at 0: type, value slot
//   value slot by type: nil 0; bool 0 or 1 in its first byte; integer i32; float f32;
//     string: offset of a NUL-ended text; array: offset of an array block; object: offset of an
//     object block
//   array block: element type, count, count value slots (all elements share one type)
//   object block: count, then count records {key text offset, type, value slot}, keys in byte order
// Each distinct text is stored once. Blocks begin at multiples of 4 and follow the order of a
// depth-first walk. The builder reserves space through a 1,024-byte scratch area in its sizing
// pass, so one array holds at most 253 elements, one object 84 members and one text 1,022 bytes.

// An 8-byte view {type, value slot} into a blob, with the blob it resolves offsets against.
class ConstConfigValue {
public:
  // The const types: the DynamicConfigValue codes with array stored as 5 and object as 6.
  enum Type : u32 { NIL = 0, BOOL = 1, INTEGER = 2, FLOAT = 3, STRING = 4, ARRAY = 5, OBJECT = 6 };

  // A nil view.
  ConstConfigValue() : _type(NIL), _value(0), _blob(nullptr) {}
  // The root of a blob: its first 8 bytes.
  explicit ConstConfigValue(const void* blob)
      : _type(word(blob, 0)), _value(word(blob, 4)), _blob(static_cast<const char*>(blob)) {}
  ConstConfigValue(u32 type, u32 value, const char* blob) : _type(type), _value(value), _blob(blob) {}

  u32 type() const { return _type; }
  // The raw value slot: a scalar or an offset.
  u32 value() const { return _value; }

  bool is_nil() const { return _type == NIL; }
  bool is_bool() const { return _type == BOOL; }
  bool is_integer() const { return _type == INTEGER; }
  bool is_float() const { return _type == FLOAT; }
  bool is_string() const { return _type == STRING; }
  bool is_array() const { return _type == ARRAY; }
  bool is_object() const { return _type == OBJECT; }

  // The slot's first byte, whatever the type.
  bool to_bool() const { return (_value & 0xFF) != 0; }
  i32 to_integer() const {
    XASSERT(is_integer());
    return i32(_value);
  }
  // An integer is not converted.
  f32 to_float() const {
    XASSERT(is_float());
    return std::bit_cast<f32>(_value);
  }
  const char* to_string() const {
    XASSERT(is_string());
    return _blob + _value;
  }
  // The element count of an array.
  u32 size() const {
    XASSERT(is_array());
    return word(_blob, _value + 4);
  }

  // Members of an object by position, in key order.
  u32 member_count() const {
    XASSERT(is_object());
    return word(_blob, _value);
  }
  const char* member_key(u32 i) const { return _blob + word(_blob, member_record(i)); }
  ConstConfigValue member_value(u32 i) const { return record_value(member_record(i)); }

  // The first member whose key equals key, in stored order; nil when there is none or this is
  // not an object.
  ConstConfigValue operator[](const char* key) const;
  // Element index of an array; nil when out of range or this is not an array.
  ConstConfigValue operator[](i32 index) const;

  static u32 word(const void* blob, u32 offset) {
    u32 w;
    memcpy(&w, static_cast<const char*>(blob) + offset, 4);
    return w;
  }

private:
  // The offset of member record i of an object, unchecked.
  u32 record_offset(u32 i) const { return _value + 4 + 12 * i; }
  u32 member_record(u32 i) const {
    XASSERT(is_object());
    XASSERT(i < word(_blob, _value));
    return record_offset(i);
  }
  // The value of the member record at that offset.
  ConstConfigValue record_value(u32 record) const {
    return ConstConfigValue(word(_blob, record + 4), word(_blob, record + 8), _blob);
  }

  u32 _type;
  u32 _value;
  const char* _blob;
};

// Builds the blob of root in a block of the allocator (alignment 4) and returns it with its
// size; bytes the layout skips are zero, so equal trees give equal blobs. A data value is the
// fatal error "unknown type", an array mixing const types "type == const_type(v[i])" (naming its file
// and place where a SourceName holds the tree), a block
// beyond the scratch area "size too big". Where the reporter returns, nothing is built: null and
// size 0. Needs the calling thread's temp memory (the process-wide allocator set).
void* make_const_config(const DynamicConfigValue& root, u32& size, Allocator& allocator);

namespace const_config {

// Checks a blob that comes from outside (a file, the network) before any view reads it: every
// type is a const type, every block lies inside the blob, every text ends inside it, blocks do not
// overlap or repeat (their sizes add up to at most the blob's), and arrays and objects nest at
// most CONFIG_NESTING_LIMIT deep. A bad type is the fatal error "unknown type", anything else
// "size overflow"; where the reporter returns, false. Views of a checked blob stay inside it.
bool verify(const void* blob, u32 size);

// The stored form of a blob, for callers that store one (compiled resources) and read it back.
// A blob here refers to its parts by offsets in memory as on disk, so both are the blob itself,
// unchanged: a blob written after to_offsets and read back after to_pointers reads as it was.
inline void* to_offsets(void* blob) { return blob; }
inline void* to_pointers(void* blob) { return blob; }

}  // namespace const_config

}  // namespace tundra
