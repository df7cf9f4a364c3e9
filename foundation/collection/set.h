#pragma once

#include "foundation/collection/b_tree.h"

namespace tundra {

template <class K> struct SetTraits {
  using Key = K;
  static const K& key(const K& e) { return e; }
  static K& key(K& e) { return e; }
  static void child_index_failed() { XASSERT(false); }
};

// The ordered set: the key-only twin of Map, a B-tree of order 20 (see BTree). Iteration yields
// the keys in ascending order; `insert` returns the key's entry, new or present.
//
// Keys follow the element contract of Vector; a new key is made by its kind before the copy.
template <class K> class Set : public BTree<K, SetTraits<K>> {
  using Base = BTree<K, SetTraits<K>>;

public:
  explicit Set(Allocator& a) : Base(a) {}
};

}  // namespace tundra
