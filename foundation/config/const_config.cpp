#include "foundation/config/const_config.h"

#include "foundation/collection/map.h"
#include "foundation/config/source_reading.h"
#include "foundation/memory/memory_utilities.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

ConstConfigValue ConstConfigValue::operator[](const char* key) const {
  if (!is_object())
    return ConstConfigValue();
  const u32 count = word(_blob, _value);
  for (u32 i = 0; i < count; ++i) {
    const u32 record = record_offset(i);
    if (strcmp(_blob + word(_blob, record), key) == 0)
      return record_value(record);
  }
  return ConstConfigValue();
}

ConstConfigValue ConstConfigValue::operator[](i32 index) const {
  if (!is_array() || index < 0 || u32(index) >= word(_blob, _value + 4))
    return ConstConfigValue();
  return ConstConfigValue(word(_blob, _value), word(_blob, _value + 8 + 4 * u32(index)), _blob);
}

namespace {

// Thrown after a report that returned: nothing more is built or read.
struct Stop {};

u32 const_type(const DynamicConfigValue& v) {
  switch (v.type()) {
  case DynamicConfigValue::NIL: return ConstConfigValue::NIL;
  case DynamicConfigValue::BOOL: return ConstConfigValue::BOOL;
  case DynamicConfigValue::INTEGER: return ConstConfigValue::INTEGER;
  case DynamicConfigValue::FLOAT: return ConstConfigValue::FLOAT;
  case DynamicConfigValue::STRING: return ConstConfigValue::STRING;
  case DynamicConfigValue::ARRAY: return ConstConfigValue::ARRAY;
  case DynamicConfigValue::OBJECT: return ConstConfigValue::OBJECT;
  default:
    XERROR("unknown type");
    throw Stop();
  }
}

// One pass of the builder. Without a target (_data null) it only sizes the blob; with one it
// fills it. Both passes walk the tree the same way, so every block lands where the sizing pass
// counted it.
class MakeConstConfig {
public:
  MakeConstConfig(char* data, u32 max_size, Allocator& temp)
      : _data(data), _max_size(max_size), _size(0), _strings(temp) {}

  void root(const DynamicConfigValue& v) {
    const u32 record = reserve(8);
    put(record, const_type(v));
    value(record + 4, v);
  }

  u32 size() const { return _size; }

private:
  // Where a block of `size` bytes begins: the current size rounded up to a multiple of 4.
  u32 reserve(u32 size) {
    const u32 start = u32(memory_utilities::align_up(_size, 4));
    if (!_data) {
      XASSERT_MSG(size < 1024, "size too big");
      if (!(size < 1024))
        throw Stop();
    }
    _size = start + size;
    if (_data) {
      XASSERT_MSG(_size <= _max_size, "size overflow");
      if (!(_size <= _max_size))
        throw Stop();
    }
    return start;
  }

  void put(u32 offset, u32 word) {
    if (_data)
      memcpy(_data + offset, &word, 4);
  }

  void value(u32 slot, const DynamicConfigValue& v) {
    switch (v.type()) {
    case DynamicConfigValue::NIL: put(slot, 0); return;
    case DynamicConfigValue::BOOL: put(slot, v.to_bool() ? 1 : 0); return;
    case DynamicConfigValue::INTEGER: put(slot, u32(v.to_integer())); return;
    case DynamicConfigValue::FLOAT: put(slot, std::bit_cast<u32>(v.to_float())); return;
    case DynamicConfigValue::STRING: put(slot, text(v.to_string())); return;
    case DynamicConfigValue::ARRAY: array(slot, v); return;
    case DynamicConfigValue::OBJECT: object(slot, v); return;
    default: const_type(v); return;
    }
  }

  void array(u32 slot, const DynamicConfigValue& v) {
    XASSERT(v.is_array());
    const u32 count = v.size();
    const u32 type = count ? const_type(v[0u]) : ConstConfigValue::NIL;
    for (u32 i = 1; i < count; ++i) {
      // Named by its file and place where a named source holds it (a settings file as it is read).
      if (!SOURCE_CHECK(type == const_type(v[i]), v[i], "a value of the kind of the array's first element"))
        throw Stop();
    }
    const u32 block = reserve(count * 4 + 8);
    put(slot, block);
    put(block, type);
    put(block + 4, count);
    for (u32 i = 0; i < count; ++i)
      value(block + 8 + 4 * i, v[i]);
  }

  void object(u32 slot, const DynamicConfigValue& v) {
    XASSERT(v.is_object());
    const u32 count = v.to_object().size();
    const u32 block = reserve(count * 12 + 4);
    put(slot, block);
    put(block, count);
    u32 record = block + 4;
    for (const auto& member : v) {
      put(record + 4, const_type(member.value));
      put(record, text(member.key));
      value(record + 8, member.value);
      record += 12;
    }
  }

  // The offset of the text, stored on first use.
  u32 text(const String& s) {
    const u32 known = _strings.size();
    auto entry = _strings.insert(s);
    if (_strings.size() == known)
      return entry->value;
    const u32 length = s.size();
    const u32 start = reserve(length + 1);
    if (_data)
      memcpy(_data + start, s.c_str(), length + 1);
    entry->value = start;
    return start;
  }

  char* _data;
  u32 _max_size;
  u32 _size;
  Map<String, u32> _strings;
};

// A walk over a blob from outside that proves every view of it stays inside. _size adds up the
// array and object blocks visited; in a well-formed blob they are distinct, so the sum never
// exceeds the blob (_max_size), while a block referred to twice, or a cycle, soon does.
class ConstConfigCheck {
public:
  ConstConfigCheck(const void* blob, u32 size) : _blob(static_cast<const char*>(blob)), _max_size(size), _size(0) {
    // A text is NUL-ended inside the blob exactly when it starts at or before the last zero byte.
    _last_zero = -1;
    for (i64 i = i64(size) - 1; i >= 0; --i) {
      if (_blob[i] == 0) {
        _last_zero = i;
        break;
      }
    }
  }

  void root() {
    within(0, 8);
    slot(ConstConfigValue::word(_blob, 0), ConstConfigValue::word(_blob, 4), 0);
  }

private:
// Ends the check with a report of the condition unless it holds.
#define CONST_CONFIG_FITS(condition)              \
  do {                                            \
    if (!XCHECK_MSG(condition, "size overflow")) \
      throw Stop();                               \
  } while (0)

  void within(u64 offset, u64 size) { CONST_CONFIG_FITS(offset + size <= _max_size); }

  void block(u64 size, u32 depth) {
    CONST_CONFIG_FITS(depth <= CONFIG_NESTING_LIMIT);
    _size += size;
    CONST_CONFIG_FITS(_size <= _max_size);
  }

  void slot(u32 type, u32 value, u32 depth) {
    switch (type) {
    case ConstConfigValue::NIL:
    case ConstConfigValue::BOOL:
    case ConstConfigValue::INTEGER:
    case ConstConfigValue::FLOAT:
      return;
    case ConstConfigValue::STRING:
      text(value);
      return;
    case ConstConfigValue::ARRAY: {
      within(value, 8);
      const u32 element_type = ConstConfigValue::word(_blob, value);
      const u64 count = ConstConfigValue::word(_blob, value + 4);
      within(value, 8 + 4 * count);
      block(8 + 4 * count, depth + 1);
      for (u64 i = 0; i < count; ++i)
        slot(element_type, ConstConfigValue::word(_blob, u32(value + 8 + 4 * i)), depth + 1);
      return;
    }
    case ConstConfigValue::OBJECT: {
      within(value, 4);
      const u64 count = ConstConfigValue::word(_blob, value);
      within(value, 4 + 12 * count);
      block(4 + 12 * count, depth + 1);
      for (u64 i = 0; i < count; ++i) {
        const u32 record = u32(value + 4 + 12 * i);
        text(ConstConfigValue::word(_blob, record));
        slot(ConstConfigValue::word(_blob, record + 4), ConstConfigValue::word(_blob, record + 8), depth + 1);
      }
      return;
    }
    default:
      XERROR("unknown type");
      throw Stop();
    }
  }

  void text(u32 offset) { CONST_CONFIG_FITS(i64(offset) <= _last_zero); }

  const char* _blob;
  u64 _max_size;
  u64 _size;
  i64 _last_zero;
};

}  // namespace

void* make_const_config(const DynamicConfigValue& root, u32& size, Allocator& allocator) {
  TempAllocator temp;
  char* block = nullptr;
  size = 0;
  try {
    MakeConstConfig sizing(nullptr, 0, temp);
    sizing.root(root);
    const u32 total = sizing.size();
    block = static_cast<char*>(allocator.allocate(total, 4));
    memset(block, 0, total);
    MakeConstConfig filling(block, total, temp);
    filling.root(root);
    size = total;
    return block;
  } catch (const Stop&) {
    allocator.deallocate(block);
    size = 0;
    return nullptr;
  } catch (...) {
    allocator.deallocate(block);
    throw;
  }
}

namespace const_config {

bool verify(const void* blob, u32 size) {
  try {
    ConstConfigCheck check(blob, size);
    check.root();
    return true;
  } catch (const Stop&) {
    return false;
  }
}

}  // namespace const_config

}  // namespace tundra
