#pragma once

#include "engine/renderer/state_reflection.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

// A coloured debug line segment.
struct Line {
  Vector3 from;
  Vector3 to;
  u32 color;
};
static_assert(sizeof(Line) == 28);

// A list of debug lines that scripts, physics and culling fill; drawn by the world's line-object
// drawer once dispatched.
class LineObject {
public:
  // The line objects of the process hold at most this many lines together: lines stay until
  // their object is reset (or goes), and past the bound add_line adds nothing and marks the object
  // refused (refused()), so that a caller filling it every frame without a reset cannot outgrow
  // the program.
  static constexpr u32 MAX_LINES = 1u << 20;

  LineObject(Allocator& a, u32 line_id) : id(line_id), lines(a) {}
  ~LineObject();
  LineObject(const LineObject&) = delete;
  LineObject& operator=(const LineObject&) = delete;

  void add_line(u32 color, const Vector3& from, const Vector3& to);
  void reset() { cut_back(0); }
  // Drops the lines past the first `count` (at most the size) and clears the refused mark.
  void cut_back(u32 count);
  // A line was refused since the last reset or cut_back.
  bool refused() const { return _refused; }
  // The lines every line object of the process holds.
  static u32 lines_held();
  // `segments` lines around the centre in the plane across `normal`; the last ends where the
  // first began.
  void add_circle(u32 color, const Vector3& center, f32 radius, const Vector3& normal, i32 segments = 20);
  // `segments` lines from `start`, turning by `angle` about `normal` around the centre.
  void add_arc(u32 color, const Vector3& center, const Vector3& start, const Vector3& normal, f32 angle,
               i32 segments);
  void add_cross(u32 color, const Vector3& center, f32 half_length);
  // Circles about the three axes at heights stepping by radius / rings.
  void add_sphere(u32 color, const Vector3& center, f32 radius, i32 segments = 20, i32 rings = 2);
  // The dome lies on the side opposite to `normal`.
  void add_half_sphere(u32 color, const Vector3& center, f32 radius, const Vector3& normal, i32 segments,
                       i32 rings);
  void add_capsule(u32 color, const Vector3& from, const Vector3& to, f32 radius, i32 segments, i32 count);
  void add_cone(u32 color, const Vector3& apex, const Vector3& base, f32 radius, i32 segments, i32 count);
  // The 12 edges of a box of those half extents placed by `pose`.
  void add_box(u32 color, const Matrix4x4& pose, const Vector3& half_extents);

  u32 id;
  Vector<Line> lines;
  ScriptHandle script_handle;  // scripts' name for the line object, released with it

private:
  bool _refused = false;
};

// The payload head of the message that sends a line object's lines to the drawer.
struct LineMessageHead {
  StateMessageHead head;
  u32 id;
  u32 count;
  u32 lines_offset;  // from the payload's start
};
static_assert(sizeof(LineMessageHead) == 20);

// Line objects made and freed by one owner, ids counting up from 0.
class LineObjectList {
public:
  explicit LineObjectList(Allocator& a) : _allocator(a), _objects(a) {}
  ~LineObjectList();
  LineObjectList(const LineObjectList&) = delete;
  LineObjectList& operator=(const LineObjectList&) = delete;

  LineObject* create();
  // The last object takes the destroyed one's place. An object of another owner is an error.
  void destroy(LineObject* object);
  // Whether the object is one of this owner's (nothing is read through the pointer).
  bool owns(const LineObject* object) const;
  u32 size() const { return _objects.size(); }

private:
  Allocator& _allocator;
  Vector<LineObject*> _objects;
  u32 _next_id = 0;
};

// A world's line objects, and the handle of the world's drawer their lines go to.
class LineObjectManager {
public:
  explicit LineObjectManager(Allocator& a) : _objects(a) {}

  LineObject* create() { return _objects.create(); }
  void destroy(LineObject* object) { _objects.destroy(object); }
  bool owns(const LineObject* object) const { return _objects.owns(object); }
  // Sends the object's lines to the drawer (nothing while the drawer has no render twin).
  void dispatch(const LineObject& object) const;

  RenderStateObject drawer;
  u32 size() const { return _objects.size(); }

private:
  LineObjectList _objects;
};

}  // namespace tundra
