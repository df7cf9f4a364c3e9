#pragma once

#include "foundation/collection/b_tree.h"

namespace tundra {

// An entry of a Map. A new entry's key and value are made by their kinds (a String is bound to
// the map's allocator).
template <class K, class V> struct MapEntry {
  explicit MapEntry(Allocator& a) : key(make_element<K>(a)), value(make_element<V>(a)) {}
  K key;
  V value;
};

template <class K, class V> struct MapTraits {
  using Key = K;
  static const K& key(const MapEntry<K, V>& e) { return e.key; }
  static K& key(MapEntry<K, V>& e) { return e.key; }
  static void child_index_failed() { XASSERT(false); }
};

// The ordered map: a B-tree of order 20 (see BTree) of key-value entries, for tables that grow
// one key at a time and must stay ordered and searchable throughout. Iteration yields the
// entries in ascending key order; `insert` returns the entry of a key, made with a default value
// when the key is new, and callers assign the value through it.
//
// Keys and values follow the element contract of Vector.
template <class K, class V> class Map : public BTree<MapEntry<K, V>, MapTraits<K, V>> {
  using Base = BTree<MapEntry<K, V>, MapTraits<K, V>>;

public:
  using Entry = MapEntry<K, V>;
  using typename Base::iterator;
  using Base::end;
  using Base::find;

  explicit Map(Allocator& a) : Base(a) {}

  // The value of a present key.
  V& operator[](const K& key) {
    iterator it = find(key);
    XASSERT(it != end());
    return it->value;
  }
  const V& operator[](const K& key) const { return const_cast<Map&>(*this)[key]; }
};

}  // namespace tundra
