#pragma once

#include "foundation/collection/hash_table.h"

namespace tundra {

// An entry of a HashSet; a new entry is vacant, its key made by its kind.
template <class K> struct HashSetEntry {
  explicit HashSetEntry(Allocator& a) : key(make_element<K>(a)), next(-2) {}
  K key;
  i32 next;
};

struct HashSetChecks {
  static void rehash_size(u32 new_buckets, u32 _used) { XASSERT(new_buckets > _used); }
  static void spill_left(u32 _spill_unused) { XASSERT(_spill_unused > 0); }
};

// The hash set: the key-only twin of HashMap (see HashTable). `insert` never grows the table:
// users call make_room before each insertion.
template <class K, class Hash = DefaultHash<K>>
class HashSet : public HashTable<HashSetEntry<K>, Hash, HashSetChecks> {
  using Base = HashTable<HashSetEntry<K>, Hash, HashSetChecks>;

public:
  using Entry = HashSetEntry<K>;
  using Base::Base;
};

}  // namespace tundra
