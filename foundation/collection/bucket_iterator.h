#pragma once

#include "foundation/error/error.h"
#include "foundation/utility/types.h"

namespace tundra {

// Walks the occupied entries of a HashMap or HashSet in index order: the buckets first, then the
// spill area. The end is the total number of entries (`num_buckets()` of the table, buckets plus
// spill). Table is the table type, const-qualified for a read-only walk.
template <class Table> class BucketIterator {
public:
  BucketIterator(Table* container, u32 i) : _container(container), _i(i) { skip_unoccupied(); }

  decltype(auto) operator*() const { return _container->entry(_i); }
  auto* operator->() const { return &_container->entry(_i); }
  // Fatal when the iterator already stands at the end.
  BucketIterator& operator++() {
    XASSERT_MSG(_i < _container->num_buckets(), "iterating past end of container");
    ++_i;
    skip_unoccupied();
    return *this;
  }
  bool operator==(const BucketIterator& o) const { return _i == o._i; }
  bool operator!=(const BucketIterator& o) const { return _i != o._i; }

  // The index of the entry in the table.
  u32 index() const { return _i; }

private:
  void skip_unoccupied() {
    while (_i < _container->num_buckets() && !_container->is_occupied(_i))
      ++_i;
  }

  Table* _container;
  u32 _i;
};

}  // namespace tundra
