#pragma once

#include "foundation/collection/vector.h"

namespace tundra {

// Items kept dense in a vector and addressed through stable handles. A handle stays valid from
// add until remove, while the item behind it may move. Handles carry no generation count: the
// most recently removed handle is the next one handed out (the free list is last in, first out).
//
// Items follow the element contract of Vector.
template <class T> class HandleVector {
public:
  explicit HandleVector(Allocator& a) : _index(a), _handles(a), _next_free(0), _items(a) {}

  // Adds a default item (made by its kind) and returns its handle.
  u32 add();
  // Removes the item of a live handle; the last item moves into its place. A handle that is not
  // live is fatal, and changes nothing where the report returns.
  void remove(u32 handle);
  // Whether the handle is live.
  bool has(u32 handle) const {
    return handle < _index.size() && _index[handle] < _items.size() && _handles[_index[handle]] == handle;
  }
  // The item of a live handle; fatal for a handle that is not live, and where the report returns,
  // a spare item that belongs to no handle (never another item, never outside the items).
  T& operator[](u32 handle) {
    const u32 i = item_index(handle);
    return i != NOT_LIVE ? _items[i] : _spare;
  }
  const T& operator[](u32 handle) const {
    const u32 i = item_index(handle);
    return i != NOT_LIVE ? _items[i] : _spare;
  }
  u32 size() const { return _items.size(); }

  // The live items in slot order: the order of adding, except that a removal moves the last item
  // into the freed slot. Any add or remove invalidates the iteration.
  T* begin() { return _items.begin(); }
  T* end() { return _items.end(); }
  const T* begin() const { return _items.begin(); }
  const T* end() const { return _items.end(); }

private:
  static constexpr u32 NOT_LIVE = ~0u;
  // The item index of a live handle; fatal for another, and NOT_LIVE where the report returns.
  u32 item_index(u32 handle) const;

  Vector<u32> _index;    // handle -> item index; for a free handle, the next free handle
  Vector<u32> _handles;  // item index -> handle
  u32 _next_free;        // the first free handle; _index.size() when none is free
  Vector<T> _items;
  T _spare{};
};

template <class T> u32 HandleVector<T>::add() {
  // Room first, so a failed allocation changes nothing.
  const u32 h = _next_free;
  const bool fresh = h >= _index.size();
  if (fresh && _index.capacity() < h + 1)
    _index.grow(h + 1);
  if (_handles.capacity() < _handles.size() + 1)
    _handles.grow(_handles.size() + 1);
  _items.resize(_items.size() + 1);

  if (fresh) {
    _next_free = h + 1;
    _index.resize(h + 1);
  } else {
    _next_free = _index[h];
  }
  _index[h] = _items.size() - 1;
  _handles.push_back(h);
  return h;
}

template <class T> void HandleVector<T>::remove(u32 handle) {
  const u32 a = item_index(handle);
  if (a == NOT_LIVE)
    return;
  const u32 b = _items.size() - 1;
  if (a != b) {
    const u32 c = _handles[b];
    swap_bytes(_items[a], _items[b]);
    swap_bytes(_index[handle], _index[c]);
    swap_bytes(_handles[a], _handles[b]);
  }
  _items.resize(b);
  _handles.resize(b);
  _index[handle] = _next_free;
  _next_free = handle;
}

template <class T> u32 HandleVector<T>::item_index(u32 handle) const {
  if (!XCHECK(handle < _index.size())) [[unlikely]]
    return NOT_LIVE;
  const u32 index = _index[handle];
  if (!XCHECK(index < _items.size()) || !XCHECK(_handles[index] == handle)) [[unlikely]]
    return NOT_LIVE;
  return index;
}

}  // namespace tundra
