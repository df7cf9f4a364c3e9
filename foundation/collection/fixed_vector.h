#pragma once

#include "foundation/error/error.h"
#include "foundation/utility/types.h"

namespace tundra {

// A vector of fixed capacity held in place: no allocator, no growth. Meant for small lists of
// plain records; all CAPACITY slots are constructed with the vector.
template <class T, u32 CAPACITY> class FixedVector {
public:
  u32 size() const { return _size; }
  T& operator[](u32 i) { return _data[i]; }
  const T& operator[](u32 i) const { return _data[i]; }
  T* begin() { return _data; }
  T* end() { return _data + _size; }
  const T* begin() const { return _data; }
  const T* end() const { return _data + _size; }

  // Fatal when the vector is full.
  void push_back(const T& value) {
    XASSERT(_size + 1 <= CAPACITY);
    _data[_size] = value;
    ++_size;
  }

private:
  u32 _size = 0;
  T _data[CAPACITY];
};

}  // namespace tundra
