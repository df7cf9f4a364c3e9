#pragma once

#include "foundation/memory/allocator.h"

namespace tundra {

// A reference-counted owner. The owner of a new object wraps it together with the allocator that
// made it; the last reference to go destroys the object and frees it and the counter through that
// allocator. The counter is a plain int: the references to one object are taken and dropped on one
// thread at a time. Either all three fields are set or none.
template <class T> class SharedPtr {
public:
  SharedPtr() : _object(nullptr), _allocator(nullptr), _count(nullptr) {}
  // Takes ownership of an object made on the allocator; the counter (4 bytes) comes from it too.
  SharedPtr(T* object, Allocator& allocator)
      : _object(object), _allocator(&allocator),
        _count(static_cast<int*>(allocator.allocate(sizeof(int), alignof(int)))) {
    *_count = 1;
  }
  SharedPtr(const SharedPtr& other)
      : _object(other._object), _allocator(other._allocator), _count(other._count) {
    if (_count)
      ++*_count;
  }
  SharedPtr& operator=(const SharedPtr& other) {
    // Take the new reference before dropping the old, which may own `other`.
    SharedPtr copy(other);
    reset();
    _object = copy._object;
    _allocator = copy._allocator;
    _count = copy._count;
    copy._object = nullptr;
    copy._allocator = nullptr;
    copy._count = nullptr;
    return *this;
  }
  // The object's destructor may report a fatal error, which the throwing error mode lets out.
  ~SharedPtr() noexcept(false) { reset(); }

  // Drops this reference; the last one destroys the object and frees it and the counter.
  void reset() {
    if (_count) {
      --*_count;
      if (*_count == 0 && _object && _allocator) {
        Allocator* allocator = _allocator;
        int* count = _count;
        T* object = _object;
        _object = nullptr;
        _allocator = nullptr;
        _count = nullptr;
        allocator->make_delete(object);
        allocator->deallocate(count);
        return;
      }
    }
    _object = nullptr;
    _allocator = nullptr;
    _count = nullptr;
  }

  T* get() const { return _object; }
  T* operator->() const { return _object; }
  T& operator*() const { return *_object; }
  explicit operator bool() const { return _object != nullptr; }
  int use_count() const { return _count ? *_count : 0; }

private:
  T* _object;
  Allocator* _allocator;
  int* _count;
};

}  // namespace tundra
