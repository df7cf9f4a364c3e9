#pragma once

#include "foundation/collection/map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

// How deeply arrays and objects may nest in a configuration tree that comes from text or from a
// stored blob. Readers refuse deeper input, so that hostile text cannot exhaust the stack of the
// recursive code that builds, copies, writes and destroys trees.
constexpr u32 CONFIG_NESTING_LIMIT = 256;

// The engine's mutable tree value: nil, bool, integer, float, string, data (raw bytes), array or
// object. A plain value: copies and assignments are deep.
//
// A value holds only what its current type needs: one storage shared by the text, the data bytes,
// the elements and the member map, beside the scalar of a bool, integer or float, in 32 bytes.
// The allocator is kept once: by the container in use, or beside the scalar when there is none.
// Changing the type frees what the old type held. All memory comes from the allocator given at
// construction: members and elements made through a value live on its allocator, so a parsed
// tree lives on the allocator of its root.
//
// Object members are ordered by the byte order of their keys, whatever the order of insertion;
// keys are unique. References to members and elements last until the next insertion into (or
// growth of) the same object or array, and until the type of the value holding them changes: the
// tree moves entries when it splits a node and an array moves its elements as raw bytes when it
// grows. Values themselves survive a raw byte move: nothing in a value points into the value.
//
// Misuse (reading the wrong type, indexing a non-object by key, turning a non-nil value of
// another type into an object or array) is a fatal error naming the failing test.
class DynamicConfigValue {
public:
  enum Type : u32 { NIL = 0, BOOL = 1, INTEGER = 2, FLOAT = 3, STRING = 4, DATA = 5, ARRAY = 6, OBJECT = 7 };
  using Object = Map<String, DynamicConfigValue>;
  using iterator = Object::iterator;

  // A nil value on the allocator.
  explicit DynamicConfigValue(Allocator& a);
  // A deep copy on the source's allocator.
  DynamicConfigValue(const DynamicConfigValue& other);
  // Makes this a deep copy of the source on this value's own allocator. The source may be this
  // value or lie anywhere inside it.
  DynamicConfigValue& operator=(const DynamicConfigValue& other);
  ~DynamicConfigValue();

  Allocator& allocator() const;
  u32 type() const { return _type; }

  bool is_nil() const { return _type == NIL; }
  bool is_bool() const { return _type == BOOL; }
  bool is_integer() const { return _type == INTEGER; }
  bool is_float() const { return _type == FLOAT; }
  bool is_string() const { return _type == STRING; }
  bool is_data() const { return _type == DATA; }
  bool is_array() const { return _type == ARRAY; }
  bool is_object() const { return _type == OBJECT; }

  bool to_bool() const;
  i32 to_integer() const;
  // A float, or an integer converted; fatal ("is_integer()") for other types.
  f32 to_float() const;
  // A float, or an integer converted; the default for every other type.
  f32 to_float(f32 default_value) const;
  const String& to_string() const;
  const Vector<char>& data() const;
  const Object& to_object() const;
  // The element count of an array.
  u32 size() const;

  // Whether this is an object with a member of that key (false for every other type).
  bool has(const String& key) const;
  // The member with that key; fatal when this is not an object or has no such member.
  const DynamicConfigValue& operator[](const String& s) const;
  // Element i; fatal when this is not an array or i is out of range.
  const DynamicConfigValue& operator[](u32 i) const;
  // The members in key order. A nil value has none.
  iterator begin() const;
  iterator end() const;

  // The member with that key, made nil when absent; a nil value first becomes an empty object.
  DynamicConfigValue& operator[](const String& key);
  // Element i, growing the array with nil values up to it; a nil value first becomes an empty
  // array.
  DynamicConfigValue& operator[](u32 i);
  // Appends a nil element and returns it; a nil value first becomes an empty array.
  DynamicConfigValue& push_back();

  void make_array();
  void set_empty_object();
  void set_string(const char* text);
  void set_bool(bool value);
  void set_integer(i32 value);
  void set_float(f32 value);
  void set_data(const void* bytes, u32 count);

private:
  friend class ConfigTextReader;

  // Deep copy of the source into this nil value, which must not contain the source.
  void copy_from(const DynamicConfigValue& other);
  // Makes this value a string of length bytes (which need not end with a NUL).
  void set_string(const char* text, u32 length);
  // Back to a nil value, freeing what the old type held.
  void reset();
  // Frees what the current type holds and makes the storage of the new type, empty.
  void become(Type type);
  // Turns this into a bool, integer or float, freeing a container it held.
  void set_scalar(Type type);
  // Makes this an array of the count values, which move in as raw bytes (each is left nil); the
  // array's storage holds exactly that many.
  void take_elements(DynamicConfigValue* values, u32 count);
  // Makes this an empty object with room for count members (when they fit one node of the map).
  void set_empty_object(u32 count);
  // The member map of an object.
  Object& object() { return _object; }

  u32 _type;
  // The scalar of a bool, integer or float.
  union {
    bool _bool;
    i32 _integer;
    f32 _float;
  };
  // What the type holds; the allocator alone when that is nothing else.
  union {
    Allocator* _allocator;  // NIL, BOOL, INTEGER, FLOAT
    String _string;
    Vector<char> _data;
    Vector<DynamicConfigValue> _array;
    Object _object;
  };
};

}  // namespace tundra
