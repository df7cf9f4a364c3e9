#pragma once

#include <cstdint>

#include "foundation/collection/hash_map.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

// A small spatial index for game logic: spheres (a position, a radius and one opaque user value
// each) filed in a two-dimensional grid over x and y that wraps every n cells in both directions,
// answering which spheres intersect a query sphere.
//
// Every sphere fits in one cell: the cell size is twice the largest radius announced at
// construction. A sphere is filed in the cell of the lower corner of its square in the xy plane
// (position minus radius), so a query need only look at the cells from one column and row before
// its own lower corner up to its upper corner. Ids and cell lists are reused last in, first out;
// nothing is ever compacted.
//
// Refused with a fatal report (after which, where the reporter returns, nothing has changed):
// a maximum radius that is not a positive finite number (every later add is refused), positions
// and radii that are not finite or whose cell is out of reach, spheres larger than a cell
// (add returns -1) and ids of move and remove that are not live. A query larger than a cell is
// reported and then answered in full.
//
// Not thread-safe.
class Broadphase {
public:
  // Query results are copies of this record.
  struct Item {
    uintptr_t user;  // opaque to the broadphase
    Vector3 position;
    f32 radius;
  };
  // Grid coordinates, each in [0, n).
  struct Cell {
    i32 x, y;
    bool operator==(const Cell& o) const { return x == o.x && y == o.y; }
  };

  // n = truncation of (expected_items / 10) ^ 0.77, at least 1.
  Broadphase(Allocator& a, f32 max_radius, i32 expected_items);

  // The new item's id, or -1 when the item is refused.
  i32 add(uintptr_t user, const Vector3& position, f32 radius);
  // A new position for the item; its radius stays.
  void move(i32 id, const Vector3& position);
  // The id becomes free; the next add takes the last freed id first.
  void remove(i32 id);
  // Appends a copy of every item whose sphere intersects the query sphere (the distance of the
  // centres strictly below the sum of the radii): column by column from the lower corner's,
  // row by row within a column, in filing order within a cell. results is not cleared.
  void query(const Vector3& center, f32 radius, Vector<Item>& results) const;

  f32 cell_size() const { return _cell_size; }
  i32 grid_size() const { return _grid_size; }
  // The cell an item of that position and radius is filed in (the position and radius finite).
  Cell cell_of(const Vector3& position, f32 radius) const;
  // The ids filed in a cell, in filing order; null when the grid holds no list for it.
  const Vector<i32>* cell_list(const Cell& cell) const;
  // The item of a live id.
  const Item& item(i32 id) const { return _items[u32(id)]; }
  bool is_live(i32 id) const { return id >= 0 && u32(id) < _items.size() && _live[u32(id)]; }

private:
  // Rows of one column hash to neighbouring buckets: a query looks its cells up column by column,
  // row by row, and finds them in neighbouring entries instead of one cache miss each.
  struct CellHash {
    u32 operator()(const Cell& c) const { return u32(c.x) * 65599u + u32(c.y); }
  };

  // The grid coordinate of a coordinate already scaled to cells (floored), wrapped into [0, n).
  i32 wrap(f64 floored) const;
  // floor(v * k) when finite; false otherwise.
  static bool scaled_floor(f32 v, f32 k, f64& out);
  // Whether the item can be filed: finite position and radius with cells in reach. Reports
  // `what` otherwise.
  bool fileable(const Vector3& position, f32 radius, const char* what) const;
  // The list of a cell, made (from the free lists first) when the cell has none.
  i32 list_for(const Cell& cell);

  f32 _cell_size;
  i32 _grid_size;
  Vector<Item> _items;
  Vector<u8> _live;  // per id: 1 while added and not removed
  Vector<i32> _free_ids;
  Vector<Vector<i32>> _cell_lists;
  Vector<i32> _free_cell_lists;
  HashMap<Cell, i32, CellHash> _cells;
};

}  // namespace tundra
