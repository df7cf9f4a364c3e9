#pragma once

#include "foundation/collection/hash_table.h"

namespace tundra {

// An entry of a HashMap; a new entry is vacant, its key and value made by their kinds.
template <class K, class V> struct HashMapEntry {
  explicit HashMapEntry(Allocator& a) : key(make_element<K>(a)), value(make_element<V>(a)), next(-2) {}
  K key;
  V value;
  i32 next;
};

struct HashMapChecks {
  static void rehash_size(u32 new_buckets, u32 _used) { XASSERT(new_buckets > _used); }
  static void spill_left(u32 _spill_unused) { XASSERT(_spill_unused > 0); }
};

// The hash map: an open hash table with chaining inside one array (see HashTable). Keys are
// hashed by Hash (DefaultHash: 32-bit numbers and addresses by a multiplicative mix, 64-bit
// numbers and texts by murmur_hash_32) and compared with ==. A default-constructed map has no
// storage; the first operator[] builds 19 buckets and 8 spill entries.
template <class K, class V, class Hash = DefaultHash<K>>
class HashMap : public HashTable<HashMapEntry<K, V>, Hash, HashMapChecks> {
  using Base = HashTable<HashMapEntry<K, V>, Hash, HashMapChecks>;

public:
  using Entry = HashMapEntry<K, V>;
  using Base::Base;
  using Base::END_OF_LIST;
  using Base::find;

  // The value of a present key.
  const V& get(const K& key) const {
    const u32 i = find(key);
    XASSERT_MSG(i != END_OF_LIST, "key not in map");
    return this->_data[i].value;
  }
  // The value of the key, added with a fresh value when absent; may grow the table first.
  V& operator[](const K& key) {
    this->make_room();
    return this->_data[this->insert(key)].value;
  }
};

}  // namespace tundra
