#pragma once

#include <functional>

#include "foundation/collection/vector.h"

namespace tundra {

// A compact associative table: a vector of key-value entries filled in any order, sorted once by
// an explicit call and then searched by bisection. Lookups are valid only while the map is sorted,
// and the map knows whether it is: a new map is sorted, every insertion unsorts it.
//
// The usual pattern: insert (after checking with `has` that the key is absent), sort, look up.
// Insertion does not check for an equal key; with equal keys a lookup finds whichever the
// bisection meets first.
//
// Keys are ordered by Less (the key's less-than: numbers unsigned, ids by their value alone,
// String by byte order). Keys and values follow the element contract of Vector.
template <class K, class V, class Less = std::less<K>> class SortMap {
public:
  struct Entry {
    explicit Entry(Allocator& a) : key(make_element<K>(a)), value(make_element<V>(a)) {}
    K key;
    V value;
  };

  explicit SortMap(Allocator& a) : _data(a), _is_sorted(true) {}

  u32 size() const { return _data.size(); }
  Entry* begin() { return _data.begin(); }
  Entry* end() { return _data.end(); }
  const Entry* begin() const { return _data.begin(); }
  const Entry* end() const { return _data.end(); }
  // The entry at an index: in key order once sorted.
  Entry& entry(u32 i) { return _data[i]; }
  const Entry& entry(u32 i) const { return _data[i]; }
  bool is_sorted() const { return _is_sorted; }

  // Room for n entries: insertions up to that size do not move the entries, so values that are
  // known by their address (registered elsewhere) stay where they were made. Sorting permutes the
  // entries within the same storage.
  void reserve(u32 n) {
    if (n > _data.capacity())
      _data.set_capacity(n);
  }
  // Appends a copy of the pair; the map is no longer sorted.
  void insert(const K& key, const V& value);
  // Sorts the entries by key (equal keys in no particular order).
  void sort();
  // The index of an entry with an equal key, or size() when there is none. Checks nothing.
  u32 find_index(const K& key) const;
  // The entry with an equal key, or end(); fatal on an unsorted map.
  Entry* find(const K& key);
  const Entry* find(const K& key) const;
  bool has(const K& key) const { return find(key) != end(); }
  // The value of a present key; fatal on an unsorted map or an absent key.
  V& operator[](const K& key);
  const V& operator[](const K& key) const { return const_cast<SortMap&>(*this)[key]; }
  // Removes an entry with an equal key, if any, keeping the order (the map stays sorted).
  void erase(const K& key);
  void clear();

private:
  Vector<Entry> _data;
  bool _is_sorted;
};

}  // namespace tundra

#include "foundation/collection/sort_map.inl"
