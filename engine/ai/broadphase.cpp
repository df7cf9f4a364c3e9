#include "engine/ai/broadphase.h"

#include <cmath>

#include "foundation/error/error.h"

namespace tundra {

namespace {

bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

Broadphase::Broadphase(Allocator& a, f32 max_radius, i32 expected_items)
    : _cell_size(max_radius * 2), _grid_size(1), _items(a), _live(a), _free_ids(a), _cell_lists(a),
      _free_cell_lists(a), _cells(a) {
  if (!XCHECK_MSG(max_radius > 0 && std::isfinite(_cell_size),
                  "Broadphase maximum radius %g is not a positive finite number", double(max_radius)))
    _cell_size = 0;  // refuses every add
  // The power of a negative count would be NaN.
  const i32 q = expected_items / 10;
  if (q > 0) {
    const i32 n = i32(f32(std::pow(f64(f32(q)), 0.77)));
    _grid_size = n > 1 ? n : 1;
  }
}

i32 Broadphase::wrap(f64 floored) const {
  // floored is a whole number; beyond 2^62 it does not fit the fast path, and fmod is exact.
  if (std::fabs(floored) < 4.6e18) {
    const i64 c = i64(floored) % _grid_size;
    return i32(c < 0 ? c + _grid_size : c);
  }
  const f64 c = std::fmod(floored, f64(_grid_size));
  return i32(c < 0 ? c + _grid_size : c);
}

bool Broadphase::scaled_floor(f32 v, f32 k, f64& out) {
  const f32 scaled = v * k;
  if (!std::isfinite(scaled))
    return false;
  out = f64(std::floor(scaled));
  return true;
}

Broadphase::Cell Broadphase::cell_of(const Vector3& position, f32 radius) const {
  const f32 k = 1.0f / _cell_size;
  f64 x = 0, y = 0;
  scaled_floor(position.x - radius, k, x);
  scaled_floor(position.y - radius, k, y);
  return {wrap(x), wrap(y)};
}

bool Broadphase::fileable(const Vector3& position, f32 radius, const char* what) const {
  const f32 k = 1.0f / _cell_size;
  f64 x, y;
  if (finite(position) && std::isfinite(radius) && scaled_floor(position.x - radius, k, x) &&
      scaled_floor(position.y - radius, k, y))
    return true;
  report_error(__LINE__, __FILE__,
               "Broadphase %s refused: the position (%g, %g, %g) or the radius %g is not finite or out of reach",
               what, double(position.x), double(position.y), double(position.z), double(radius));
  return false;
}

const Vector<i32>* Broadphase::cell_list(const Cell& cell) const {
  const u32 i = _cells.find(cell);
  return i == _cells.END_OF_LIST ? nullptr : &_cell_lists[u32(_cells.entry(i).value)];
}

i32 Broadphase::list_for(const Cell& cell) {
  const u32 i = _cells.find(cell);
  if (i != _cells.END_OF_LIST)
    return _cells.entry(i).value;
  i32 list;
  if (!_free_cell_lists.empty()) {
    list = _free_cell_lists.back();
    _free_cell_lists.pop_back();
  } else {
    list = i32(_cell_lists.size());
    _cell_lists.resize(_cell_lists.size() + 1);
  }
  _cells[cell] = list;
  return list;
}

i32 Broadphase::add(uintptr_t user, const Vector3& position, f32 radius) {
  if (_cell_size <= 0) {
    report_error(__LINE__, __FILE__, "Broadphase add refused: the broadphase has no valid maximum radius");
    return -1;
  }
  if (!fileable(position, radius, "add"))
    return -1;
  // Filed in a cell narrower than itself, the item would be missed by queries.
  if (!XCHECK_MSG(radius * 2 <= _cell_size, "Added item too big for broadphase."))
    return -1;
  const i32 list = list_for(cell_of(position, radius));
  i32 id;
  if (!_free_ids.empty()) {
    id = _free_ids.back();
    _free_ids.pop_back();
  } else {
    id = i32(_items.size());
    _items.resize(_items.size() + 1);
    _live.push_back(0);
  }
  _items[u32(id)] = {user, position, radius};
  _live[u32(id)] = 1;
  _cell_lists[u32(list)].push_back(id);
  return id;
}

void Broadphase::move(i32 id, const Vector3& position) {
  if (!is_live(id)) {
    report_error(__LINE__, __FILE__, "Broadphase has no item %d to move", id);
    return;
  }
  Item& item = _items[u32(id)];
  if (!fileable(position, item.radius, "move"))
    return;
  const Cell from = cell_of(item.position, item.radius);
  const Cell to = cell_of(position, item.radius);
  if (!(from == to)) {
    // A list the item leaves empty keeps its cell; only remove gives lists back.
    const i32 old_list = _cells.get(from);
    const i32 new_list = list_for(to);
    _cell_lists[u32(old_list)].erase(id);
    _cell_lists[u32(new_list)].push_back(id);
  }
  item.position = position;
}

void Broadphase::remove(i32 id) {
  if (!is_live(id)) {
    report_error(__LINE__, __FILE__, "Broadphase has no item %d to remove", id);
    return;
  }
  const Item& item = _items[u32(id)];
  const Cell cell = cell_of(item.position, item.radius);
  const i32 list = _cells.get(cell);
  Vector<i32>& ids = _cell_lists[u32(list)];
  ids.erase(id);
  if (ids.empty()) {
    _cells.erase(cell);
    _free_cell_lists.push_back(list);
  }
  _live[u32(id)] = 0;
  _free_ids.push_back(id);
}

void Broadphase::query(const Vector3& center, f32 radius, Vector<Item>& results) const {
  if (_cell_size <= 0)
    return;  // nothing was ever filed
  const f32 k = 1.0f / _cell_size;
  f64 x0, x1, y0, y1;
  if (!finite(center) || !std::isfinite(radius) || !scaled_floor(center.x - radius, k, x0) ||
      !scaled_floor(center.x + radius, k, x1) || !scaled_floor(center.y - radius, k, y0) ||
      !scaled_floor(center.y + radius, k, y1)) {
    report_error(__LINE__, __FILE__,
                 "Broadphase query refused: the center (%g, %g, %g) or the radius %g is not finite or out of reach",
                 double(center.x), double(center.y), double(center.z), double(radius));
    return;
  }
  // Where the reporter returns, an oversized query still visits every cell it needs: the range
  // below counts its columns and rows, whatever its width.
  XASSERT_MSG(radius * 2 <= _cell_size, "Search radius too big for broadphase.");
  if (_cells.size() == 0)
    return;
  // Items are filed by their lower corner and are at most a cell wide: one column (row) before
  // the query's lower corner up to its upper corner, each grid column (row) once.
  const f64 n = _grid_size;
  const f64 columns = std::fmin(n, x1 - x0 + 2), rows = std::fmin(n, y1 - y0 + 2);
  const i32 first_row = wrap(y0 - 1);
  i32 x = wrap(x0 - 1);
  for (i32 c = 0; c < i32(columns); ++c) {
    i32 y = first_row;
    for (i32 r = 0; r < i32(rows); ++r) {
      const u32 i = _cells.find({x, y});
      if (i != _cells.END_OF_LIST) {
        for (const i32 id : _cell_lists[u32(_cells.entry(i).value)]) {
          const Item& item = _items[u32(id)];
          const f32 dx = item.position.x - center.x, dy = item.position.y - center.y, dz = item.position.z - center.z;
          if (item.radius + radius > std::sqrt(dx * dx + dy * dy + dz * dz))
            results.push_back(item);
        }
      }
      if (++y == _grid_size)
        y = 0;
    }
    if (++x == _grid_size)
      x = 0;
  }
}

}  // namespace tundra
