#include "foundation/config/dynamic_config_value.h"

#include <cstring>

#include "foundation/collection/element.h"
#include "foundation/error/error.h"
#include "foundation/memory/system_allocator.h"

namespace tundra {

namespace {

// What the const lookups hand back after reporting a missing member or element, in the runtime's
// error mode where the reporter returns. It lives until the process ends.
const DynamicConfigValue& missing_value() {
  alignas(SystemAllocator) static unsigned char allocator_storage[sizeof(SystemAllocator)];
  alignas(DynamicConfigValue) static unsigned char value_storage[sizeof(DynamicConfigValue)];
  static const DynamicConfigValue* value =
      new (value_storage) DynamicConfigValue(*new (allocator_storage) SystemAllocator(nullptr));
  return *value;
}

void report_assertion(i32 line, const char* expression) {
  report_error(line, __FILE__, "Assertion failed: %s\n", expression);
}

}  // namespace

DynamicConfigValue::DynamicConfigValue(Allocator& a)
    : _type(NIL), _has_object(false), _array(a), _string(a), _data(a), _float(0.0f), _integer(0), _bool(false) {}

DynamicConfigValue::~DynamicConfigValue() {
  if (_has_object)
    object().~Object();
}

DynamicConfigValue::Object& DynamicConfigValue::object() {
  if (!_has_object) {
    new (_object) Object(allocator());
    _has_object = true;
  }
  return *std::launder(reinterpret_cast<Object*>(_object));
}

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
  swap_bytes(*this, copy);
  return *this;
}

void DynamicConfigValue::copy_from(const DynamicConfigValue& other) {
  _type = other._type;
  if (const Object* members = other.object_if_made()) {
    Object& copy = object();  // made even when empty: an object always has its map
    for (iterator it = members->begin(); it != members->end(); ++it)
      copy.insert(it->key)->value.copy_from(it->value);
  }
  _array.resize(other._array.size());
  for (u32 i = 0; i < _array.size(); ++i)
    _array[i].copy_from(other._array[i]);
  _string = other._string;
  _data = other._data;
  _float = other._float;
  _integer = other._integer;
  _bool = other._bool;
}

void DynamicConfigValue::reset() {
  _type = NIL;
  if (_has_object)
    object().clear();
  _array.clear();
  _string.clear();
  _data.clear();
  _float = 0.0f;
  _integer = 0;
  _bool = false;
}

bool DynamicConfigValue::to_bool() const {
  XASSERT(is_bool());
  return _bool;
}

i32 DynamicConfigValue::to_integer() const {
  XASSERT(is_integer());
  return _integer;
}

f32 DynamicConfigValue::to_float() const {
  if (is_float())
    return _float;
  XASSERT(is_integer());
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
  XASSERT(is_string());
  return _string;
}

const Vector<char>& DynamicConfigValue::data() const {
  XASSERT(is_data());
  return _data;
}

const DynamicConfigValue::Object& DynamicConfigValue::to_object() const {
  XASSERT(is_object());
  return const_cast<DynamicConfigValue*>(this)->object();  // an object always has its map
}

u32 DynamicConfigValue::size() const {
  XASSERT(is_array());
  return _array.size();
}

bool DynamicConfigValue::has(const String& key) const {
  const Object* members = object_if_made();
  return is_object() && members && members->has(key);
}

const DynamicConfigValue& DynamicConfigValue::operator[](const String& s) const {
  if (is_object()) {
    const Object& members = *object_if_made();
    const iterator it = members.find(s);
    if (it != members.end())
      return it->value;
  }
  report_assertion(__LINE__, "is_object() && _object.has(s)");
  return missing_value();
}

const DynamicConfigValue& DynamicConfigValue::operator[](u32 i) const {
  if (is_array() && i < size())
    return _array[i];
  report_assertion(__LINE__, "is_array() && i < size()");
  return missing_value();
}

DynamicConfigValue::iterator DynamicConfigValue::begin() const {
  XASSERT(is_object() || is_nil());
  const Object* members = is_object() ? object_if_made() : nullptr;
  return members ? members->begin() : iterator(nullptr, 0);
}

DynamicConfigValue::iterator DynamicConfigValue::end() const {
  XASSERT(is_object() || is_nil());
  const Object* members = is_object() ? object_if_made() : nullptr;
  return members ? members->end() : iterator(nullptr, 0);
}

DynamicConfigValue& DynamicConfigValue::operator[](const String& key) {
  if (!is_object()) {
    XASSERT(is_nil());
    set_empty_object();
  }
  return object().insert(key)->value;
}

DynamicConfigValue& DynamicConfigValue::operator[](u32 i) {
  if (!is_array()) {
    XASSERT(is_nil());
    make_array();
  }
  if (i >= _array.size())
    _array.resize(i + 1);
  return _array[i];
}

DynamicConfigValue& DynamicConfigValue::push_back() {
  if (!is_array()) {
    XASSERT(is_nil());
    make_array();
  }
  return *_array.insert(_array.end());
}

void DynamicConfigValue::make_array() {
  _type = ARRAY;
  _array.clear();
}

void DynamicConfigValue::set_empty_object() {
  _type = OBJECT;
  object().clear();
}

void DynamicConfigValue::set_string(const char* text) {
  _type = STRING;
  _string = String(text);
}

void DynamicConfigValue::set_string(const char* text, u32 length) {
  _type = STRING;
  String copy(allocator(), text, length);
  swap_bytes(_string, copy);
}

void DynamicConfigValue::set_bool(bool value) {
  _type = BOOL;
  _bool = value;
}

void DynamicConfigValue::set_integer(i32 value) {
  _type = INTEGER;
  _integer = value;
}

void DynamicConfigValue::set_float(f32 value) {
  _type = FLOAT;
  _float = value;
}

void DynamicConfigValue::set_data(const void* bytes, u32 count) {
  _type = DATA;
  // A fresh block first: the bytes may be this value's own.
  Vector<char> copy(allocator());
  copy.resize(count);
  if (count)
    memcpy(copy.data(), bytes, count);
  swap_bytes(_data, copy);
}

}  // namespace tundra
