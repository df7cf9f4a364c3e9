#pragma once

#include <cstring>
#include <type_traits>

#include "foundation/collection/element.h"

namespace tundra {

template <class T>
Vector<T>::Vector(Allocator& a) : _size(0), _capacity(0), _data(nullptr), _allocator(&a) {}

template <class T>
Vector<T>::Vector(const Vector& other)
    : _size(0), _capacity(0), _data(nullptr), _allocator(other._allocator) {
  set_capacity(other._size);
  try {
    for (u32 i = 0; i < other._size; ++i) {
      new (_data + i) T(other._data[i]);
      ++_size;
    }
  } catch (...) {
    // A constructor that throws runs no destructor: give back what was made.
    resize(0);
    _allocator->deallocate(_data);
    throw;
  }
}

template <class T> Vector<T>::~Vector() {
  if (_capacity == 0)
    return;
  resize(0);
  _allocator->deallocate(_data);
  _data = nullptr;
  _capacity = 0;
}

template <class T> Vector<T>& Vector<T>::operator=(const Vector& other) {
  if (this == &other)
    return *this;
  resize(other._size);
  for (u32 i = 0; i < _size; ++i)
    _data[i] = other._data[i];
  return *this;
}

template <class T> T& Vector<T>::front() {
  XASSERT(_size > 0);
  return _data[0];
}

template <class T> const T& Vector<T>::front() const {
  XASSERT(_size > 0);
  return _data[0];
}

template <class T> T& Vector<T>::back() {
  XASSERT(_size > 0);
  return _data[_size - 1];
}

template <class T> const T& Vector<T>::back() const {
  XASSERT(_size > 0);
  return _data[_size - 1];
}

template <class T> T* Vector<T>::allocate_storage(u32 n) {
  return static_cast<T*>(_allocator->allocate(u32(n * sizeof(T)), alignof(T)));
}

template <class T> void Vector<T>::construct_default(T* p) { new (p) T(make_element<T>(*_allocator)); }

template <class T> void Vector<T>::resize(u32 n) {
  if (_capacity < n)
    grow(n);
  if constexpr (std::is_trivially_default_constructible_v<T> && !std::is_constructible_v<T, Allocator&>) {
    // New elements are value-initialised, which for these types is all zero bytes.
    if (_size < n) {
      memset(static_cast<void*>(_data + _size), 0, (n - _size) * sizeof(T));
      _size = n;
    }
  }
  while (_size < n) {
    construct_default(_data + _size);
    ++_size;
  }
  while (_size > n) {
    --_size;
    _data[_size].~T();
  }
}

template <class T> void Vector<T>::set_capacity(u32 n) {
  if (n == _capacity)
    return;
  if (n < _size)
    resize(n);
  T* storage = nullptr;
  if (n > 0) {
    storage = allocate_storage(n);
    if (_size)
      memcpy(static_cast<void*>(storage), static_cast<const void*>(_data), _size * sizeof(T));
  }
  _allocator->deallocate(_data);
  _data = storage;
  _capacity = n;
}

template <class T> void Vector<T>::grow(u32 minimum) {
  if (_capacity >= minimum)
    return;
  set_capacity(2 * _capacity + 10 > minimum ? 2 * _capacity + 10 : minimum);
}

template <class T> T* Vector<T>::open_slot(u32 index, T** old_storage) {
  *old_storage = nullptr;
  if (_capacity < _size + 1) {
    const u32 capacity = 2 * _capacity + 10;
    T* storage = allocate_storage(capacity);
    if (index)
      memcpy(static_cast<void*>(storage), static_cast<const void*>(_data), index * sizeof(T));
    if (_size > index)
      memcpy(static_cast<void*>(storage + index + 1), static_cast<const void*>(_data + index),
             (_size - index) * sizeof(T));
    *old_storage = _data;
    _data = storage;
    _capacity = capacity;
  } else if (_size > index) {
    memmove(static_cast<void*>(_data + index + 1), static_cast<const void*>(_data + index),
            (_size - index) * sizeof(T));
  }
  return _data + index;
}

template <class T> T& Vector<T>::push_back(const T& value) {
  if (_size < _capacity) [[likely]] {
    new (_data + _size) T(value);  // no growth, so the value stays where it is
    return _data[_size++];
  }
  return *insert(end(), value);
}

template <class T> void Vector<T>::pop_back() {
  XASSERT(_size > 0);
  --_size;
  _data[_size].~T();
}

template <class T> T* Vector<T>::insert(T* position) {
  const u32 index = u32(position - _data);
  T* old_storage;
  T* slot = open_slot(index, &old_storage);
  _allocator->deallocate(old_storage);
  try {
    construct_default(slot);
  } catch (...) {
    memmove(static_cast<void*>(slot), static_cast<const void*>(slot + 1), (_size - index) * sizeof(T));
    throw;
  }
  ++_size;
  return slot;
}

template <class T> T* Vector<T>::insert(T* position, const T& value) {
  const u32 index = u32(position - _data);
  const T* source = &value;
  const bool inside = source >= _data && source < _data + _size;
  const u32 source_index = inside ? u32(source - _data) : 0;
  T* old_storage;
  T* slot = open_slot(index, &old_storage);
  if (inside && !old_storage && source_index >= index)
    source = _data + source_index + 1;  // it moved up by one element with the tail
  try {
    new (slot) T(*source);
  } catch (...) {
    memmove(static_cast<void*>(slot), static_cast<const void*>(slot + 1), (_size - index) * sizeof(T));
    _allocator->deallocate(old_storage);
    throw;
  }
  _allocator->deallocate(old_storage);
  ++_size;
  return slot;
}

template <class T> void Vector<T>::insert(T* position, const T* first, const T* last) {
  const u32 count = u32(last - first);
  if (count == 0)
    return;
  u32 index = u32(position - _data);
  if (_capacity < _size + count)
    grow(_size + count);
  const u32 tail = _size - index;
  memmove(static_cast<void*>(_data + index + count), static_cast<const void*>(_data + index),
          tail * sizeof(T));
  if constexpr (std::is_trivially_copyable_v<T>) {
    // Copies that cannot fail: one block copy (byte buffers take large runs this way).
    memcpy(static_cast<void*>(_data + index), static_cast<const void*>(first), count * sizeof(T));
    _size += count;
    return;
  }
  // Until every copy is made, the tail sits `remaining` slots further up than its place.
  u32 remaining = count;
  try {
    for (; first != last; ++first, ++index) {
      new (_data + index) T(*first);
      ++_size;
      --remaining;
    }
  } catch (...) {
    memmove(static_cast<void*>(_data + index), static_cast<const void*>(_data + index + remaining),
            tail * sizeof(T));
    throw;
  }
}

template <class T> T* Vector<T>::erase(T* position) {
  position->~T();
  const u32 index = u32(position - _data);
  memmove(static_cast<void*>(position), static_cast<const void*>(position + 1),
          (_size - index - 1) * sizeof(T));
  --_size;
  return position;
}

template <class T> void Vector<T>::erase(const T& value) {
  for (u32 i = 0; i < _size; ++i) {
    if (_data[i] == value) {
      erase(_data + i);
      return;
    }
  }
}

template <class T> void Vector<T>::erase_swap(T* position) {
  XASSERT(_size > 0);
  swap_bytes(*position, _data[_size - 1]);
  --_size;
}

// Elements go through write_element and read_element, which callers bring in with the archives;
// numbers move as one block of bytes, in chunks the archive's u32 counts can carry.
template <class T> template <class Archive> void Vector<T>::serialize(Archive& archive) const {
  const u32 n = _size;
  archive.write(&n, sizeof(n));
  if constexpr (std::is_arithmetic_v<T>) {
    const char* bytes = reinterpret_cast<const char*>(_data);
    for (u64 left = u64(n) * sizeof(T); left > 0;) {
      const u32 chunk = left < (1u << 30) ? u32(left) : (1u << 30);
      archive.write(bytes, chunk);
      bytes += chunk;
      left -= chunk;
    }
  } else {
    for (u32 i = 0; i < n; ++i)
      write_element(archive, _data[i]);
  }
}

template <class T> template <class Archive> void Vector<T>::deserialize(Archive& archive) {
  u32 n = 0;
  archive.read(&n, sizeof(n));
  // Every element takes at least one byte (numbers their full size), so a count beyond what is
  // left is corrupt data, not a reason to allocate.
  const u64 least = std::is_arithmetic_v<T> ? sizeof(T) : 1;
  XASSERT_MSG(u64(n) * least <= archive.remaining(), "Count exceeds the archive");
  if (u64(n) * least > archive.remaining())
    return;
  resize(n);
  if constexpr (std::is_arithmetic_v<T>) {
    char* bytes = reinterpret_cast<char*>(_data);
    for (u64 left = u64(n) * sizeof(T); left > 0;) {
      const u32 chunk = left < (1u << 30) ? u32(left) : (1u << 30);
      archive.read(bytes, chunk);
      bytes += chunk;
      left -= chunk;
    }
  } else {
    for (u32 i = 0; i < n; ++i)
      read_element(archive, _data[i]);
  }
}

template <class T> constexpr typename Vector<T>::Layout Vector<T>::layout() {
  return {offsetof(Vector, _size), offsetof(Vector, _capacity), offsetof(Vector, _data),
          offsetof(Vector, _allocator)};
}

}  // namespace tundra
