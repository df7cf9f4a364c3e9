#pragma once

#include "foundation/collection/bucket_iterator.h"
#include "foundation/collection/hash_function.h"
#include "foundation/collection/vector.h"

namespace tundra {

// The open hash table with chaining inside one array behind HashMap and HashSet. `_data` holds
// `_num_buckets` bucket entries followed by a spill area: a key hashes to its bucket entry, and
// keys that collide are chained through spill entries, handed out in order from the first and
// recycled through a free list. A bucket entry is never put on the free list.
//
// The `next` field of an entry says what it is:
//   VACANT (-2)                 vacant
//   END_OF_LIST (0x7fffffff)    occupied, last of its chain
//   0 .. 0x7ffffffe             occupied, the index of the next entry of its chain
//   other negative values       an erased spill entry on the free list: -1 ends the list,
//                               otherwise the next free entry's index with bit 31 set
// so an entry is occupied exactly when its next is not negative.
//
// Entry is {K key, [V value,] i32 next} with a constructor from the allocator that makes a vacant
// entry; keys and values follow the element contract of Vector. Every entry that is not occupied
// holds a default key and value: erasing resets them, so a newly added key always starts with a
// fresh value and erased keys and values give their memory back at once.
//
// Checks supplies the fatal checks reported in the container's own file.
template <class Entry, class Hash, class Checks> class HashTable {
public:
  using Key = decltype(Entry::key);
  static constexpr u32 END_OF_LIST = 0x7fffffff;
  static constexpr i32 VACANT = -2;
  static constexpr i32 FREE_LIST_END = -1;

  using iterator = BucketIterator<HashTable>;
  using const_iterator = BucketIterator<const HashTable>;

  // Empty: no entries at all; the first growth builds 19 buckets.
  explicit HashTable(Allocator& a);
  // `buckets` bucket entries and `spill` spill entries, all vacant.
  HashTable(u32 buckets, u32 spill, Allocator& a);

  // Number of keys stored.
  u32 size() const { return _used; }
  // Total number of entries, buckets plus spill (the end of a BucketIterator).
  u32 num_buckets() const { return _data.size(); }
  Allocator& allocator() const { return _data.allocator(); }

  Entry& entry(u32 i) { return _data[i]; }
  const Entry& entry(u32 i) const { return _data[i]; }
  bool is_occupied(u32 i) const { return _data[i].next >= 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, num_buckets()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, num_buckets()); }

  // The index of the key's entry, or END_OF_LIST.
  u32 find(const Key& key) const;
  bool has(const Key& key) const { return find(key) != END_OF_LIST; }
  // The index of the key's entry, added when absent. Never grows the table: callers make room
  // first (make_room), or know there is room.
  u32 insert(const Key& key);
  // Removes the key if present.
  void erase(const Key& key);
  // Rebuilds the table with `new_buckets` buckets (more than the keys stored) and a spill area of
  // about 0.37 times that.
  void rehash(u32 new_buckets);
  // The growth test before an insertion: when no spill entry could be handed out, rehashes to
  // max(2 * size + 1, 19) buckets (and further, in the rare case that the rebuilt table has no
  // spill entry left either). It runs also when the key turns out to be present.
  void make_room();

  // Debug check of the whole table, fatal on the first broken invariant: every chain starts in its
  // bucket and holds keys of that bucket, every occupied entry is on exactly one chain, the free
  // list holds only handed-out spill entries, unused spill entries are vacant, and the key count.
  void verify() const;

protected:
  bool has_spill_entry() const { return _spill_unused > 0 || _free != FREE_LIST_END; }
  // hash % _num_buckets, without a division.
  u32 bucket(const Key& key) const { return remainder_by_reciprocal(Hash()(key), _reciprocal, _num_buckets); }
  static u64 reciprocal(u32 buckets) { return buckets ? reciprocal_of(buckets) : 0; }
  // The spill entry the next allocation hands out; fatal when none is left.
  u32 next_spill_entry() const;
  // Hands out that entry: off the free list, or the first never used.
  u32 allocate_entry();
  // Puts a default key and value into an entry that stops being occupied.
  void reset(Entry& e);

  Vector<Entry> _data;
  u32 _used;
  u32 _num_buckets;
  u32 _spill_unused;
  i32 _free;
  u64 _reciprocal;  // of _num_buckets, for bucket()
};

}  // namespace tundra

#include "foundation/collection/hash_table.inl"
