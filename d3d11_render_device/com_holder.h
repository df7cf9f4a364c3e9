#pragma once

#include "platform/gpu/object.h"

namespace tundra {

// One reference-counted device object and whether this holder owns its reference. Assignment
// hands the pointer and the ownership over: the source keeps the pointer but no longer owns it,
// so a view shared by two holders is released once, by whichever holds the ownership.
template <class T> class ComHolder {
public:
  ComHolder() = default;
  // Takes ownership of the one reference `object` carries.
  explicit ComHolder(T* object) : _object(object), _owned(object != nullptr) {}
  ComHolder(const ComHolder&) = delete;
  ComHolder(ComHolder&& other) noexcept : _object(other._object), _owned(other._owned) {
    other._owned = false;
  }
  ~ComHolder() { reset(); }

  ComHolder& operator=(ComHolder& other) { return take(other); }
  ComHolder& operator=(ComHolder&& other) { return take(other); }

  // Releases the object when owned; the holder is empty afterwards.
  void reset() {
    if (_owned && _object)
      _object->release();
    _object = nullptr;
    _owned = false;
  }
  // Out parameter for a creation call: the old object is released first, the new one is owned.
  T** out() {
    reset();
    _owned = true;
    return &_object;
  }

  T* get() const { return _object; }
  T* operator->() const { return _object; }
  bool owned() const { return _owned && _object; }
  explicit operator bool() const { return _object != nullptr; }

private:
  ComHolder& take(ComHolder& other) {
    if (&other == this)
      return *this;
    if (_owned && _object && _object != other._object)
      _object->release();
    _object = other._object;
    _owned = other._owned;
    other._owned = false;
    return *this;
  }

  T* _object = nullptr;
  bool _owned = false;
};

}  // namespace tundra
