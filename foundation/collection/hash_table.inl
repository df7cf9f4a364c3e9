#pragma once

namespace tundra {

template <class Entry, class Hash, class Checks>
HashTable<Entry, Hash, Checks>::HashTable(Allocator& a)
    : _data(a), _used(0), _num_buckets(0), _spill_unused(0), _free(FREE_LIST_END), _reciprocal(0) {}

template <class Entry, class Hash, class Checks>
HashTable<Entry, Hash, Checks>::HashTable(u32 buckets, u32 spill, Allocator& a)
    : _data(a),
      _used(0),
      _num_buckets(buckets),
      _spill_unused(spill),
      _free(FREE_LIST_END),
      _reciprocal(reciprocal(buckets)) {
  _data.resize(buckets + spill);
}

template <class Entry, class Hash, class Checks>
u32 HashTable<Entry, Hash, Checks>::find(const Key& key) const {
  if (_used == 0)
    return END_OF_LIST;
  u32 i = bucket(key);
  if (_data[i].next == VACANT)
    return END_OF_LIST;
  for (;;) {
    const Entry& e = _data[i];
    if (e.key == key)
      return i;
    if (u32(e.next) == END_OF_LIST)
      return END_OF_LIST;
    i = u32(e.next);
  }
}

template <class Entry, class Hash, class Checks>
u32 HashTable<Entry, Hash, Checks>::insert(const Key& key) {
  XASSERT(_num_buckets > 0);
  u32 i = bucket(key);
  Entry* e = &_data[i];
  if (e->next == VACANT) {
    e->key = key;  // may fail; the entry stays vacant
    e->next = i32(END_OF_LIST);
    ++_used;
    return i;
  }
  for (;;) {
    if (e->key == key)
      return i;
    if (u32(e->next) == END_OF_LIST)
      break;
    i = u32(e->next);
    e = &_data[i];
  }
  const u32 j = next_spill_entry();
  _data[j].key = key;  // may fail; the entry is not handed out yet
  allocate_entry();
  _data[j].next = i32(END_OF_LIST);
  e->next = i32(j);
  return j;
}

template <class Entry, class Hash, class Checks>
u32 HashTable<Entry, Hash, Checks>::next_spill_entry() const {
  if (_free != FREE_LIST_END)
    return u32(_free) & 0x7fffffffu;
  Checks::spill_left(_spill_unused);
  return _data.size() - _spill_unused;
}

template <class Entry, class Hash, class Checks> u32 HashTable<Entry, Hash, Checks>::allocate_entry() {
  const u32 i = next_spill_entry();
  ++_used;
  if (_free == FREE_LIST_END) {
    --_spill_unused;
    _data[i].next = VACANT;
  } else {
    _free = _data[i].next;
  }
  return i;
}

template <class Entry, class Hash, class Checks> void HashTable<Entry, Hash, Checks>::reset(Entry& e) {
  Entry fresh = make_element<Entry>(_data.allocator());
  const i32 next = e.next;
  swap_bytes(e, fresh);  // the old key and value are destroyed with `fresh`
  e.next = next;
}

template <class Entry, class Hash, class Checks>
void HashTable<Entry, Hash, Checks>::erase(const Key& key) {
  if (_used == 0)
    return;
  u32 i = bucket(key);
  Entry& head = _data[i];
  if (head.next == VACANT)
    return;
  if (head.key == key) {
    if (u32(head.next) == END_OF_LIST) {
      reset(head);
      head.next = VACANT;
    } else {
      // The second entry of the chain moves into the bucket; its spill entry is freed.
      const u32 n = u32(head.next);
      Entry& second = _data[n];
      reset(head);
      const i32 after = second.next;
      swap_bytes(head, second);
      head.next = after;
      second.next = _free;
      _free = i32(n | 0x80000000u);
    }
    --_used;
    return;
  }
  u32 p = i;
  while (u32(_data[p].next) != END_OF_LIST) {
    const u32 c = u32(_data[p].next);
    Entry& e = _data[c];
    if (e.key == key) {
      reset(e);
      _data[p].next = e.next;
      e.next = _free;
      _free = i32(c | 0x80000000u);
      --_used;
      return;
    }
    p = c;
  }
}

template <class Entry, class Hash, class Checks>
void HashTable<Entry, Hash, Checks>::rehash(u32 new_buckets) {
  Checks::rehash_size(new_buckets, _used);
  const u32 spill = u32(double(new_buckets) * double(0.37f) + 1.0);
  HashTable fresh(new_buckets, spill, _data.allocator());
  // Only occupied entries are copied, so erased entries on the free list need no clearing.
  for (const Entry& e : _data) {
    if (e.next < 0)
      continue;
    fresh.make_room();
    Entry& copy = fresh._data[fresh.insert(e.key)];
    if constexpr (requires { e.value; })
      copy.value = e.value;
  }
  // Both tables are on one allocator: exchanging the storage moves nothing.
  swap_bytes(_data, fresh._data);
  _used = fresh._used;
  _num_buckets = fresh._num_buckets;
  _reciprocal = fresh._reciprocal;
  _spill_unused = fresh._spill_unused;
  _free = fresh._free;
}

template <class Entry, class Hash, class Checks> void HashTable<Entry, Hash, Checks>::make_room() {
  if (has_spill_entry())
    return;
  u32 buckets = 2 * _used + 1 > 19 ? 2 * _used + 1 : 19;
  rehash(buckets);
  // Keys crowding a few buckets can use up the new spill area again: grow on until an entry is
  // left, so the insertion that follows cannot fail.
  while (!has_spill_entry()) {
    buckets = 2 * buckets + 1;
    rehash(buckets);
  }
}

template <class Entry, class Hash, class Checks> void HashTable<Entry, Hash, Checks>::verify() const {
  const u32 total = _data.size();
  XASSERT(_num_buckets + _spill_unused <= total);
  const u32 handed_out_end = total - _spill_unused;
  for (u32 i = handed_out_end; i < total; ++i)
    XASSERT(_data[i].next == VACANT);

  Vector<u8> seen(_data.allocator());
  seen.resize(total);
  for (i32 f = _free; f != FREE_LIST_END; f = _data[u32(f) & 0x7fffffffu].next) {
    XASSERT(f < 0 && f != VACANT);
    const u32 i = u32(f) & 0x7fffffffu;
    XASSERT(i >= _num_buckets && i < handed_out_end);
    XASSERT(!seen[i]);
    seen[i] = 1;
  }

  u32 occupied = 0;
  for (u32 b = 0; b < _num_buckets; ++b) {
    if (_data[b].next == VACANT)
      continue;
    for (u32 i = b;; i = u32(_data[i].next)) {
      XASSERT(i < handed_out_end);
      XASSERT(_data[i].next >= 0);
      XASSERT(i == b || i >= _num_buckets);
      XASSERT(!seen[i]);
      XASSERT(bucket(_data[i].key) == b);
      XASSERT(Hash()(_data[i].key) % _num_buckets == b);
      seen[i] = 1;
      ++occupied;
      if (u32(_data[i].next) == END_OF_LIST)
        break;
    }
  }
  XASSERT(occupied == _used);
  // Every handed-out spill entry is on a chain or on the free list.
  for (u32 i = _num_buckets; i < handed_out_end; ++i)
    XASSERT(seen[i]);
}

}  // namespace tundra
