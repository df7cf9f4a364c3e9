#pragma once

#include <algorithm>

namespace tundra {

template <class K, class V, class Less> void SortMap<K, V, Less>::insert(const K& key, const V& value) {
  Entry& e = *_data.insert(_data.end());
  try {
    e.key = key;
    e.value = value;
  } catch (...) {
    _data.erase(&e);
    throw;
  }
  _is_sorted = false;
}

template <class K, class V, class Less> void SortMap<K, V, Less>::sort() {
  // Entries are sorted as raw bytes (the element contract), so sorting copies no key or value and
  // cannot fail part-way.
  struct alignas(Entry) Bytes {
    unsigned char b[sizeof(Entry)];
  };
  Bytes* first = reinterpret_cast<Bytes*>(_data.begin());
  std::sort(first, first + _data.size(), [](const Bytes& a, const Bytes& b) {
    return Less()(reinterpret_cast<const Entry&>(a).key, reinterpret_cast<const Entry&>(b).key);
  });
  _is_sorted = true;
}

template <class K, class V, class Less> u32 SortMap<K, V, Less>::find_index(const K& key) const {
  const u32 n = _data.size();
  u32 lo = 0, hi = n;
  while (lo < hi) {
    const u32 mid = (lo + hi) >> 1;
    if (Less()(_data[mid].key, key))
      lo = mid + 1;
    else if (!Less()(key, _data[mid].key))
      return mid;
    else
      hi = mid;
  }
  return n;
}

template <class K, class V, class Less>
typename SortMap<K, V, Less>::Entry* SortMap<K, V, Less>::find(const K& key) {
  XASSERT_MSG(_is_sorted, "SortMap not sorted");
  return _data.begin() + find_index(key);
}

template <class K, class V, class Less>
const typename SortMap<K, V, Less>::Entry* SortMap<K, V, Less>::find(const K& key) const {
  return const_cast<SortMap&>(*this).find(key);
}

template <class K, class V, class Less> V& SortMap<K, V, Less>::operator[](const K& key) {
  Entry* it = find(key);
  XASSERT(it != end());
  return it->value;
}

template <class K, class V, class Less> void SortMap<K, V, Less>::erase(const K& key) {
  Entry* it = find(key);
  if (it != end())
    _data.erase(it);
}

template <class K, class V, class Less> void SortMap<K, V, Less>::clear() {
  _data.clear();
  _is_sorted = true;
}

}  // namespace tundra
