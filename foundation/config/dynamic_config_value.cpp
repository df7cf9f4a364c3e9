#include "foundation/config/dynamic_config_value.h"

#include <cstring>

#include "foundation/collection/element.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/memory/system_allocator.h"

namespace tundra {

static_assert(sizeof(DynamicConfigValue) <= 32, "a value is its type, its scalar and one container");

namespace {

// What the readers and const lookups hand back after reporting a misuse, in the runtime's error
// mode where the reporter returns. It lives until the process ends.
struct Missing {
  // The allocator is declared before the values, so it exists when they are built on it. Making
  // object an empty object lets to_object() on it pass its own check instead of reporting again.
  Missing() : nil(allocator), object(allocator), data(allocator) { object.set_empty_object(); }
  SystemAllocator allocator{nullptr};
  DynamicConfigValue nil;
  DynamicConfigValue object;
  Vector<char> data;
};

// Placement new into static storage means no destructor runs at exit, so references handed out
// stay valid even while other statics are being destroyed.
const Missing& missing() {
  alignas(Missing) static unsigned char storage[sizeof(Missing)];
  static const Missing* value = new (storage) Missing();
  return *value;
}

}  // namespace

DynamicConfigValue::DynamicConfigValue(Allocator& a) : _type(NIL), _integer(0), _allocator(&a) {}

DynamicConfigValue::~DynamicConfigValue() {
  switch (_type) {
  case STRING: _string.~String(); break;
  case DATA: _data.~Vector(); break;
  case ARRAY: _array.~Vector(); break;
  case OBJECT: _object.~Object(); break;
  default: break;
  }
}

Allocator& DynamicConfigValue::allocator() const {
  switch (_type) {
  case STRING: return *_string.allocator();  // always dynamic, made on this allocator
  case DATA: return _data.allocator();
  case ARRAY: return _array.allocator();
  case OBJECT: return _object.allocator();
  default: return *_allocator;
  }
}

void DynamicConfigValue::become(Type type) {
  // Must be read before the destructor call: for a container type the allocator is known only to
  // the container about to be destroyed.
  Allocator& a = allocator();
  this->~DynamicConfigValue();
  _type = type;
  _integer = 0;
  switch (type) {
  case STRING: new (&_string) String(a); break;
  case DATA: new (&_data) Vector<char>(a); break;
  case ARRAY: new (&_array) Vector<DynamicConfigValue>(a); break;
  case OBJECT:
    try {
      new (&_object) Object(a);
    } catch (...) {
      // The map's root could not be made (a fatal error in the throwing mode): stay a valid nil.
      _type = NIL;
      _allocator = &a;
      throw;
    }
    break;
  default: _allocator = &a; break;
  }
}

// Because it delegates, the value counts as constructed before copying starts, so an exception
// from copy_from runs the destructor and frees the part already copied.
DynamicConfigValue::DynamicConfigValue(const DynamicConfigValue& other)
    : DynamicConfigValue(other.allocator()) {
  copy_from(other);
}

DynamicConfigValue& DynamicConfigValue::operator=(const DynamicConfigValue& other) {
  if (this == &other)
    return *this;
  // The source may be a member or element of this value: copy it whole before anything of this
  // value is released.
  DynamicConfigValue copy(allocator());
  copy.copy_from(other);
  // Both sides use the same allocator, so exchanging bytes is enough; the old content leaves in
  // copy and is freed on return. If copying throws, this value is still untouched.
  swap_bytes(*this, copy);
  return *this;
}

void DynamicConfigValue::copy_from(const DynamicConfigValue& other) {
  switch (other._type) {
  case STRING:
    become(STRING);
    _string = other._string;
    break;
  case DATA:
    become(DATA);
    _data = other._data;
    break;
  case ARRAY:
    become(ARRAY);
    _array.set_capacity(other._array.size());
    _array.resize(other._array.size());
    for (u32 i = 0; i < _array.size(); ++i)
      _array[i].copy_from(other._array[i]);
    break;
  case OBJECT:
    become(OBJECT);
    // Each insert makes a nil member on this value's allocator, which the recursive call then
    // fills; the source's allocator is not carried over.
    for (iterator it = other._object.begin(); it != other._object.end(); ++it)
      _object.insert(it->key)->value.copy_from(it->value);
    break;
  default:
    become(Type(other._type));
    _integer = other._integer;  // whichever scalar it holds, as bits
    break;
  }
}

void DynamicConfigValue::reset() {
  if (_type != NIL)
    become(NIL);
}

bool DynamicConfigValue::to_bool() const {
  SOURCE_REQUIRE(is_bool(), *this, "true or false");
  return _bool;
}

i32 DynamicConfigValue::to_integer() const {
  SOURCE_REQUIRE(is_integer(), *this, "a whole number");
  return _integer;
}

f32 DynamicConfigValue::to_float() const {
  if (is_float())
    return _float;
  SOURCE_REQUIRE(is_integer(), *this, "a number");
  // An f32 holds whole numbers exactly only up to 2^24 in magnitude; 16777217 reads as 16777216.
  return f32(_integer);
}

f32 DynamicConfigValue::to_float(f32 default_value) const {
  if (is_float())
    return _float;
  if (is_integer())
    return f32(_integer);
  return default_value;
}

const String& DynamicConfigValue::to_string() const {
  if (SOURCE_CHECK(is_string(), *this, "a string")) [[likely]]
    return _string;
  static const String empty;
  return empty;
}

const Vector<char>& DynamicConfigValue::data() const {
  if (SOURCE_CHECK(is_data(), *this, "data")) [[likely]]
    return _data;
  return missing().data;
}

const DynamicConfigValue::Object& DynamicConfigValue::to_object() const {
  if (SOURCE_CHECK(is_object(), *this, "an object")) [[likely]]
    return _object;
  return missing().object.to_object();
}

u32 DynamicConfigValue::size() const {
  if (SOURCE_CHECK(is_array(), *this, "an array")) [[likely]]
    return _array.size();
  return 0;
}

bool DynamicConfigValue::has(const String& key) const { return is_object() && _object.has(key); }

const DynamicConfigValue& DynamicConfigValue::operator[](const String& s) const {
  if (is_object()) {
    const iterator it = _object.find(s);
    if (it != _object.end())
      return it->value;
  }
  // The condition is already false here; it is spelled out again so that the report can name the
  // failing test.
  SOURCE_REQUIRE_MEMBER(is_object() && _object.has(s), *this, s);
  return missing().nil;
}

const DynamicConfigValue& DynamicConfigValue::operator[](u32 i) const {
  if (is_array() && i < _array.size())
    return _array[i];
  SOURCE_REQUIRE_ELEMENT(is_array() && i < size(), *this, i);
  return missing().nil;
}

DynamicConfigValue::iterator DynamicConfigValue::begin() const {
  SOURCE_REQUIRE(is_object() || is_nil(), *this, "an object");
  // For a nil value begin() and end() build the same null iterator, so a range loop over it runs
  // zero times.
  return is_object() ? _object.begin() : iterator(nullptr, 0);
}

DynamicConfigValue::iterator DynamicConfigValue::end() const {
  SOURCE_REQUIRE(is_object() || is_nil(), *this, "an object");
  return is_object() ? _object.end() : iterator(nullptr, 0);
}

// Where the reporter returns for a value of another type, its old content is dropped and it
// becomes an object all the same.
DynamicConfigValue& DynamicConfigValue::operator[](const String& key) {
  if (!is_object()) {
    SOURCE_REQUIRE(is_nil(), *this, "an object");
    become(OBJECT);
  }
  return _object.insert(key)->value;
}

DynamicConfigValue& DynamicConfigValue::operator[](u32 i) {
  if (!is_array()) {
    SOURCE_REQUIRE(is_nil(), *this, "an array");
    become(ARRAY);
  }
  // Index 4 on an array of two elements resizes it to five, leaving elements 2 and 3 nil.
  if (i >= _array.size())
    _array.resize(i + 1);
  return _array[i];
}

DynamicConfigValue& DynamicConfigValue::push_back() {
  if (!is_array()) {
    SOURCE_REQUIRE(is_nil(), *this, "an array");
    become(ARRAY);
  }
  return *_array.insert(_array.end());
}

void DynamicConfigValue::make_array() {
  if (is_array())
    _array.clear();
  else
    become(ARRAY);
}

void DynamicConfigValue::set_empty_object() {
  if (is_object())
    _object.clear();
  else
    become(OBJECT);
}

// The array is emptied first, so values must not lie inside it. Each swap trades a fresh nil
// element for a source value without copying its subtree.
void DynamicConfigValue::take_elements(DynamicConfigValue* values, u32 count) {
  make_array();
  _array.set_capacity(count);
  _array.resize(count);
  for (u32 i = 0; i < count; ++i)
    swap_bytes(_array[i], values[i]);
}

void DynamicConfigValue::set_empty_object(u32 count) {
  set_empty_object();
  _object.reserve(count);
}

void DynamicConfigValue::set_string(const char* text) { set_string(text, u32(strlen(text))); }

void DynamicConfigValue::set_string(const char* text, u32 length) {
  // A fresh text first: it may be copied from this value's own.
  String copy(allocator(), text, length);
  if (!is_string())
    become(STRING);
  swap_bytes(_string, copy);
}

// Relies on the enum order: codes below STRING (0 to 3) all keep the allocator beside the scalar,
// so only the tag changes. The old scalar bits may remain, so callers write their scalar
// afterwards.
void DynamicConfigValue::set_scalar(Type type) {
  if (_type >= STRING)
    become(type);
  else
    _type = type;
}

void DynamicConfigValue::set_bool(bool value) {
  set_scalar(BOOL);
  _bool = value;
}

void DynamicConfigValue::set_integer(i32 value) {
  set_scalar(INTEGER);
  _integer = value;
}

void DynamicConfigValue::set_float(f32 value) {
  set_scalar(FLOAT);
  _float = value;
}

void DynamicConfigValue::set_data(const void* bytes, u32 count) {
  // A fresh block first: the bytes may be this value's own.
  Vector<char> copy(allocator());
  copy.set_capacity(count);
  copy.resize(count);
  // With a count of zero bytes is never read, so it may be null.
  if (count)
    memcpy(copy.data(), bytes, count);
  if (!is_data())
    become(DATA);
  swap_bytes(_data, copy);
}

}  // namespace tundra
