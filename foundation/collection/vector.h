#pragma once

#include "foundation/error/error.h"
#include "foundation/memory/allocator.h"

namespace tundra {

// The engine's growable array, bound for life to the allocator it was made with.
//
// Element contract: elements change place as raw bytes (new storage, insert, erase) without their
// copy constructor or destructor running, so T must stay valid when its bytes move. Numbers,
// pointers, plain records, String, IdString and the engine's containers all do; a type holding a
// pointer into itself does not.
//
// A new element is made by its kind (make_element in element.h): strings and records of
// containers are bound to the vector's allocator.
//
// Growth: max(2 * capacity + 10, needed); storage never shrinks except through set_capacity.
template <class T> class Vector {
public:
  explicit Vector(Allocator& a);
  Vector(const Vector& other);
  ~Vector();
  // Keeps this vector's allocator; elements are assigned in index order.
  Vector& operator=(const Vector& other);

  u32 size() const { return _size; }
  u32 capacity() const { return _capacity; }
  bool empty() const { return _size == 0; }
  T* data() { return _data; }
  const T* data() const { return _data; }
  Allocator& allocator() const { return *_allocator; }

  T& operator[](u32 i) { return _data[i]; }
  const T& operator[](u32 i) const { return _data[i]; }
  T* begin() { return _data; }
  T* end() { return _data + _size; }
  const T* begin() const { return _data; }
  const T* end() const { return _data + _size; }

  T& front();
  const T& front() const;
  T& back();
  const T& back() const;

  // New elements are made by their kind (see above); extra elements are destroyed last first.
  void resize(u32 n);
  // Exactly n slots; a capacity below the size destroys the tail first.
  void set_capacity(u32 n);
  // At least `minimum` slots: by the growth rule when the storage is smaller, otherwise nothing
  // changes (so a caller that grows before every append still grows geometrically).
  void grow(u32 minimum);
  // Destroys every element; keeps the storage.
  void clear() { resize(0); }

  // Appends a copy of value. The value may be an element of this vector.
  T& push_back(const T& value);
  // Destroys the last element.
  void pop_back();

  // Inserts before position and returns the new element's position. The value may be an
  // element of this vector.
  T* insert(T* position);
  T* insert(T* position, const T& value);
  // The range must not lie in this vector.
  void insert(T* position, const T* first, const T* last);

  // Destroys the element and closes the gap, keeping the order; returns position.
  T* erase(T* position);
  // Removes the first element equal to value, which must be present.
  void erase(const T& value);
  // Removes in constant time by moving the last element into the gap; the removed element's
  // destructor does not run, so this serves vectors of plain records.
  void erase_swap(T* position);

  // Writes the size as a u32, then each element in index order through its own serialisation
  // (write_element, see foundation/io/archive.h).
  template <class Archive> void serialize(Archive& archive) const;
  // Reads what serialize wrote, resizing to the stored count; a count the archive cannot hold is
  // fatal.
  template <class Archive> void deserialize(Archive& archive);

  // Byte offsets of the fields, for layouts shared with separately built code.
  struct Layout {
    size_t size, capacity, data, allocator;
  };
  static constexpr Layout layout();

private:
  T* allocate_storage(u32 n);
  void construct_default(T* p);
  // Makes room for one element at index, growing by 2 * capacity + 10 when full; the returned
  // slot is raw storage. The old storage is kept alive in *old_storage until the new element is
  // made, so a value that lives in this vector can still be read.
  T* open_slot(u32 index, T** old_storage);

  u32 _size;
  u32 _capacity;
  T* _data;
  Allocator* _allocator;
};

}  // namespace tundra

#include "foundation/collection/vector.inl"
