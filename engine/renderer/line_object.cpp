/*
 * Turns debug shapes into coloured line segments and sends them to the drawer. The shape methods
 * work out points with the small vector helpers and pass them in pairs to add_line, which counts
 * the lines of all objects against one bound for the process. Spheres, capsules and cones are put
 * together from the circle and arc methods. Filling an object shows nothing by itself: dispatch
 * has to copy its lines into a message.
 */
#include "engine/renderer/line_object.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

namespace {

constexpr f32 TWO_PI = 6.2831855f;
constexpr f32 PI = 3.14159265f;

Vector3 operator+(Vector3 a, Vector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 operator-(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 operator*(f32 s, Vector3 a) { return {s * a.x, s * a.y, s * a.z}; }
f32 dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 cross(Vector3 a, Vector3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
f32 length(Vector3 a) { return std::sqrt(dot(a, a)); }
// A zero vector for anything shorter than 1e-4: a degenerate axis draws collapsed, not NaN.
Vector3 normalized(Vector3 a) {
  const f32 l = length(a);
  return l < 1e-4f ? Vector3{0, 0, 0} : (1.f / l) * a;
}

// Two unit vectors across `normal` and across each other: e from the z axis when the normal lies
// near the xy plane, else from the x axis, with the part along the normal taken out.
void perpendiculars(Vector3 normal, Vector3& e, Vector3& f) {
  // Either axis is at least 30 degrees off a unit normal, so the projection below cannot leave a
  // near-zero vector. The normal (0, 0, 1) takes the x axis and gives e = (1, 0, 0), f = (0, 1,
  // 0).
  const Vector3 axis = (normal.z > -0.5f && normal.z < 0.5f) ? Vector3{0, 0, 1} : Vector3{1, 0, 0};
  e = normalized(axis - dot(axis, normal) * normal);
  f = cross(normal, e);
}

Vector3 around(Vector3 center, f32 radius, Vector3 e, Vector3 f, f32 angle) {
  return center + radius * (std::cos(angle) * e + std::sin(angle) * f);
}

// Ring segments of a sphere's ring of radius q.
i32 ring_segments(i32 segments, f32 q, f32 radius) { return i32(f32(segments) * q / radius + 0.5f); }

}  // namespace

namespace {
// Shared by objects on different threads; relaxed order is enough because the number guards no
// other data.
std::atomic<u32> g_lines_held{0};
}  // namespace

LineObject::~LineObject() { g_lines_held.fetch_sub(lines.size(), std::memory_order_relaxed); }

void LineObject::add_line(u32 color, const Vector3& from, const Vector3& to) {
  // The place is taken before the test, so two threads cannot both get the last one. fetch_add
  // returns the old count: 1048575 still admits a line, 1048576 is refused and the place given
  // back.
  if (g_lines_held.fetch_add(1, std::memory_order_relaxed) >= MAX_LINES) {
    g_lines_held.fetch_sub(1, std::memory_order_relaxed);
    _refused = true;
    return;
  }
  lines.push_back(Line{from, to, color});
}

// Cutting 10 lines to 4 gives 6 back to the shared count. A count at or above the size keeps the
// lines but still clears the mark.
void LineObject::cut_back(u32 count) {
  if (count < lines.size()) {
    g_lines_held.fetch_sub(lines.size() - count, std::memory_order_relaxed);
    lines.resize(count);
  }
  _refused = false;
}

u32 LineObject::lines_held() { return g_lines_held.load(std::memory_order_relaxed); }

// `normal` must have unit length, since perpendiculars projects with it as it is.
void LineObject::add_circle(u32 color, const Vector3& center, f32 radius, const Vector3& normal, i32 segments) {
  if (segments <= 0)
    return;
  Vector3 e, f;
  perpendiculars(normal, e, f);
  const Vector3 first = around(center, radius, e, f, 0.f);
  Vector3 previous = first;
  for (i32 i = 1; i <= segments; ++i) {
    // The last point is the first one itself, so the circle closes exactly.
    const Vector3 p = i == segments ? first : around(center, radius, e, f, TWO_PI * f32(i) / f32(segments));
    add_line(color, previous, p);
    previous = p;
  }
}

// `start` sets the radius and the zero angle, and must lie in the plane across a unit `normal`.
// With start - center = (2, 0, 0), normal z, angle PI and two segments, the arc passes (0, 2, 0)
// and ends at (-2, 0, 0).
void LineObject::add_arc(u32 color, const Vector3& center, const Vector3& start, const Vector3& normal, f32 angle,
                         i32 segments) {
  if (segments <= 0)
    return;
  const Vector3 v = start - center;
  const f32 radius = length(v);
  const Vector3 u = normalized(v);
  const Vector3 w = cross(normal, u);
  Vector3 previous = around(center, radius, u, w, 0.f);
  for (i32 i = 1; i <= segments; ++i) {
    const Vector3 p = around(center, radius, u, w, angle * f32(i) / f32(segments));
    add_line(color, previous, p);
    previous = p;
  }
}

void LineObject::add_cross(u32 color, const Vector3& center, f32 half_length) {
  const Vector3 axes[3] = {{half_length, 0, 0}, {0, half_length, 0}, {0, 0, half_length}};
  for (const Vector3& a : axes)
    add_line(color, center - a, center + a);
}

void LineObject::add_sphere(u32 color, const Vector3& center, f32 radius, i32 segments, i32 rings) {
  if (radius == 0.f || rings <= 0)
    return;
  const Vector3 axes[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  for (i32 i = 0; i < rings; ++i) {
    // i stays below rings, so q does not reach 0. Radius 1, 20 segments and 2 rings give three
    // circles of 20 lines at h = 0 and six of 17 at h = 0.5.
    const f32 h = f32(i) * radius / f32(rings);
    const f32 q = std::sqrt(radius * radius - h * h);
    const i32 n = ring_segments(segments, q, radius);
    for (const Vector3& a : axes) {
      add_circle(color, center + h * a, q, a, n);
      if (i > 0)
        add_circle(color, center - h * a, q, a, n);
    }
  }
}

void LineObject::add_half_sphere(u32 color, const Vector3& center, f32 radius, const Vector3& normal, i32 segments,
                                 i32 rings) {
  if (radius == 0.f || rings <= 0)
    return;
  Vector3 e, f;
  perpendiculars(normal, e, f);
  for (i32 i = 0; i < rings; ++i) {
    const f32 h = f32(i) * radius / f32(rings);
    const f32 q = std::sqrt(radius * radius - h * h);
    const i32 n = ring_segments(segments, q, radius);
    add_circle(color, center - h * normal, q, normal, n);
    // Half circles over the dome in the planes {normal, e} and {normal, f}: turning e about f (or
    // f about -e) by a half turn passes through -normal.
    for (f32 side : {1.f, -1.f}) {
      if (i == 0 && side < 0)
        break;
      const Vector3 across_e = center + side * h * f, across_f = center + side * h * e;
      add_arc(color, across_e, across_e + q * e, f, PI, n);
      add_arc(color, across_f, across_f + q * f, -1.f * e, PI, n);
    }
  }
}

void LineObject::add_capsule(u32 color, const Vector3& from, const Vector3& to, f32 radius, i32 segments, i32 count) {
  const Vector3 axis = normalized(to - from);
  Vector3 e, f;
  perpendiculars(axis, e, f);
  for (i32 i = 0; i < count; ++i) {
    const Vector3 o = around({0, 0, 0}, radius, e, f, TWO_PI * f32(i) / f32(count));
    add_line(color, from + o, to + o);
  }
  // A dome lies opposite to the normal it is given, so the axis itself turns this one away from
  // `to`, and the negated axis turns the other away from `from`.
  add_half_sphere(color, from, radius, axis, segments, 2);
  add_half_sphere(color, to, radius, -1.f * axis, segments, 2);
}

void LineObject::add_cone(u32 color, const Vector3& apex, const Vector3& base, f32 radius, i32 segments, i32 count) {
  const Vector3 axis = normalized(apex - base);
  add_circle(color, base, radius, axis, segments);
  // The same axis gives the same e and f as in the base circle, so with 20 segments and 4 side
  // lines these end at its points 0, 5, 10 and 15.
  Vector3 e, f;
  perpendiculars(axis, e, f);
  for (i32 i = 0; i < count; ++i)
    add_line(color, apex, around(base, radius, e, f, TWO_PI * f32(i) / f32(count)));
}

void LineObject::add_box(u32 color, const Matrix4x4& pose, const Vector3& half_extents) {
  const f32* m = pose.v;
  // Row-vector layout: elements 0-2, 4-6 and 8-10 are the box's axes, 12-14 its position.
  auto place = [&](f32 x, f32 y, f32 z) {
    return Vector3{x * m[0] + y * m[4] + z * m[8] + m[12], x * m[1] + y * m[5] + z * m[9] + m[13],
                   x * m[2] + y * m[6] + z * m[10] + m[14]};
  };
  const f32 hx = half_extents.x, hy = half_extents.y, hz = half_extents.z;
  for (i32 i = -1; i <= 1; i += 2)
    for (i32 j = -1; j <= 1; j += 2)
      for (i32 k = -1; k <= 1; k += 2) {
        const Vector3 corner = place(f32(i) * hx, f32(j) * hy, f32(k) * hz);
        // An edge is drawn from its negative end, so it comes once: corner (-1, -1, -1) starts
        // three edges, corner (1, 1, 1) none.
        if (i == -1)
          add_line(color, corner, place(hx, f32(j) * hy, f32(k) * hz));
        if (j == -1)
          add_line(color, corner, place(f32(i) * hx, hy, f32(k) * hz));
        if (k == -1)
          add_line(color, corner, place(f32(i) * hx, f32(j) * hy, hz));
      }
}

LineObjectList::~LineObjectList() {
  for (LineObject* o : _objects)
    _allocator.make_delete(o);
}

// The id counter does not go back on destroy, so a new object does not inherit vertices the drawer
// still keeps under an old id.
LineObject* LineObjectList::create() {
  LineObject* o = _allocator.make_new<LineObject>(_allocator, _next_id++);
  _objects.push_back(o);
  return o;
}

void LineObjectList::destroy(LineObject* object) {
  for (u32 i = 0; i < _objects.size(); ++i) {
    if (_objects[i] != object)
      continue;
    _objects[i] = _objects[_objects.size() - 1];
    _objects.pop_back();
    _allocator.make_delete(object);
    return;
  }
  XERROR("Line object %u is not one of this owner's", object ? object->id : 0u);
}

bool LineObjectList::owns(const LineObject* object) const {
  for (const LineObject* o : _objects)
    if (o == object)
      return true;
  return false;
}

// An empty object still sends a message, with count 0, which makes the drawer drop what it held
// under that id. Three lines ask for 12 + 3 * 28 = 96 bytes.
void LineObjectManager::dispatch(const LineObject& object) const {
  const u32 n = object.lines.size();
  u8* p = static_cast<u8*>(drawer.post(render_object_type::LINE_OBJECT_DRAWER, 0, 12 + n * u32(sizeof(Line))));
  if (!p)
    return;
  // These fill LineMessageHead behind its StateMessageHead. The offset counts that head too, so it
  // is 20 although the lines start 12 bytes past p.
  const u32 fields[3] = {object.id, n, u32(sizeof(LineMessageHead))};
  memcpy(p, fields, sizeof fields);
  if (n)
    memcpy(p + sizeof fields, object.lines.data(), n * sizeof(Line));
}

}  // namespace tundra
