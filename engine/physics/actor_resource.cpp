/*
 * Turns the actor, joint and mover elements of a unit's physics source into resources and
 * descriptions, stores those as binary records and reads them back. Compiling goes from config
 * values through the small field readers to a check against physics_rules. Writing and reading
 * then mirror each other field by field, so a change to one side needs the same change on the
 * other and in the size constants. A read returns false after reporting damage, and what it filled
 * in by then is incomplete. For a read actor, create_meshes comes before make_actor_desc, which
 * takes the mesh pointers and looks the property names up, and destroy_meshes ends the life of the
 * meshes.
 */
#include "engine/physics/actor_resource.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/physics/physics_rules.h"
#include "engine/physics/physics_sdk.h"
#include "engine/scene/mesh_geometry.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/io/archive.h"
#include "foundation/math/matrix.h"
#include "platform/physics/cooking.h"

namespace tundra {

namespace {

// Indexed by ActorCallback. actor_resource::compile fills ActorResource::callbacks by the same
// index and the record stores the ids in that order, so reordering the entries changes which event
// a stored id belongs to.
const char* const CALLBACK_KEYS[ACTOR_CALLBACK_COUNT] = {"on_start_touch", "on_end_touch", "on_trigger_enter",
                                                         "on_trigger_leave", "on_trigger_stay"};
// The position of a name is the shape type's number: compile_shape stores the index it finds, and
// the records carry it. The order has to match the SHAPE_ constants and SHAPE_GEOMETRY_SIZE, and
// the spellings those in SHAPE_KEYS.
const char* const SHAPE_TYPES[SHAPE_TYPE_COUNT] = {"sphere", "box", "capsule", "mesh", "convex"};
// Also indexed by number: the index found for "distance" is 5, and that number is what a joint
// record holds. The same spellings appear again in JOINT_KEYS.
const char* const JOINT_TYPES[JOINT_TYPE_COUNT] = {"spherical", "revolute",  "prismatic",      "cylindrical",
                                                   "fixed",     "distance", "point_in_plane", "point_on_line"};

// The two types whose form is cooked bytes and a mesh object made by the SDK; the others are
// described by the numbers in geometry alone.
bool is_mesh(u32 type) { return type == SHAPE_MESH || type == SHAPE_CONVEX; }

}  // namespace

// Does no range check: the callback has to be below ACTOR_CALLBACK_COUNT.
const char* actor_callback_key(ActorCallback callback) { return CALLBACK_KEYS[callback]; }

namespace {

// Row vectors: a then b.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  // Matrices lie row by row with the translation in elements 12 to 14. Element 12 of the product
  // is a[12]*b[0] + a[13]*b[4] + a[14]*b[8] + a[15]*b[12]: a's translation turned by b, plus b's
  // own.
  Matrix4x4 out;
  for (u32 r = 0; r < 4; ++r) {
    for (u32 c = 0; c < 4; ++c) {
      f32 sum = 0.0f;
      for (u32 k = 0; k < 4; ++k)
        sum += a.v[4 * r + k] * b.v[4 * k + c];
      out.v[4 * r + c] = sum;
    }
  }
  return out;
}

// A loaded name prints as the name the names table gives it; only a name past the table's size
// prints as its id.
struct NameText {
  // A longer name is cut to 127 characters. The text lives inside the object, so a temporary
  // NameText in a call's arguments lasts until that call returns, but its text pointer must not be
  // kept.
  explicit NameText(IdString32 name) { snprintf(text, sizeof text, "%s", name.report_name()); }
  char text[128];
};

// ---------------------------------------------------------------------------------------------
// Compiling

// What a compiler is reading, for its reports: the file and the element in it.
class Source {
public:
  // The path is kept as a pointer and has to outlive the Source, while the description is
  // formatted into the object at once. The attribute counts the hidden this as argument 1, which
  // makes the format argument 3.
  Source(const char* path, const char* format, ...) __attribute__((format(printf, 3, 4))) : _path(path) {
    va_list args;
    va_start(args, format);
    vsnprintf(_what, sizeof _what, format, args);
    va_end(args);
  }

  const char* what() const { return _what; }
  const char* path() const { return _path ? _path : "?"; }

  // A malformed element: the check that failed, then the file, the element and what in it.
  void fail(i32 line, Rule check, const char* format, ...) const __attribute__((format(printf, 4, 5))) {
    // Formatted first on its own, because report_rule gets a fixed format in which the detail is
    // one part among others. Details past 511 characters are cut.
    char detail[512];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    report_rule(line, __FILE__, check, "%s: %s of %s", path(), detail, _what);
  }

  // A value outside the range the physics world takes (the rule broken, or null when none is):
  // the file, the element, the key and the range, in the author's words.
  void breach(const physics_rules::Rule* broken_rule) const {
    XASSERT_SOURCE(!broken_rule, "%s: %s: \"%s\" must be %s", path(), _what, broken_rule->key, broken_rule->range);
  }

private:
  // Borrowed from the caller, and may be null; path() then gives "?".
  const char* _path;
  char _what[256];
};

// Whether the element read through `source` keeps the condition; when not, the report of
// Source::fail with the words.
#define ELEMENT_HOLDS(source, condition, format, ...)                                                        \
  (static_cast<bool>(condition) ||                                                                         \
   ((source).fail(__LINE__, ::tundra::Rule::of_condition(#condition), format, ##__VA_ARGS__), false))

// Null tells an absent key from one that is present but nil. The pointer leads into owner, so it
// is good only while owner stays unchanged.
const DynamicConfigValue* member(const DynamicConfigValue& owner, const char* key) {
  return owner.has(String(key)) ? &owner[String(key)] : nullptr;
}

// Names keep no text: the text of a compiled name would outlive the source it points into. The
// id is registered with the compile run's repository on the way.
IdString32 name_of(const String& text) { return IdString32(IdString32(text).id()); }

// An optional name: the empty name when absent or not a string.
IdString32 optional_name(const DynamicConfigValue& owner, const char* key) {
  const DynamicConfigValue* v = member(owner, key);
  return v && v->is_string() ? name_of(v->to_string()) : IdString32();
}

// A required string; null after the report when absent or not a string.
const String* required_string(const Source& source, const DynamicConfigValue& owner, const char* key) {
  const DynamicConfigValue* v = member(owner, key);
  // The test of v stands first in the condition, so an absent key fails here instead of being read
  // through null. The macro yields false after the report, which lets the caller stop where the
  // reporter returns.
  if (!ELEMENT_HOLDS(source, v && v->is_string(), "\"%s\" is missing or not a string", key))
    return nullptr;
  // Points to the text inside the config value, not to a copy.
  return &v->to_string();
}

// The field comes in holding its default, which is also the fallback given to to_float. An absent
// key leaves it alone, so callers must have set the default beforehand.
void number(const DynamicConfigValue& owner, const char* key, f32& field) {
  if (const DynamicConfigValue* v = member(owner, key))
    field = v->to_float(field);
}

// A value that is no bool is passed over without a report and the default stays; refusing it is
// not this function's part.
void flag(const DynamicConfigValue& owner, const char* key, bool& field) {
  const DynamicConfigValue* v = member(owner, key);
  if (v && v->is_bool())
    field = v->to_bool();
}

// A container member that must be of its kind when present: null when absent or nil, and after
// the report when it is anything else.
const DynamicConfigValue* container(const Source& source, const DynamicConfigValue& owner, const char* key,
                                    bool array) {
  const DynamicConfigValue* v = member(owner, key);
  // Absent and nil mean the same here: the element leaves the key out, and the caller keeps its
  // defaults without a report.
  if (!v || v->is_nil())
    return nullptr;
  if (!ELEMENT_HOLDS(source, array ? v->is_array() : v->is_object(), "\"%s\" is not an %s", key,
                    array ? "array" : "object"))
    return nullptr;
  return v;
}

// Elements that are absent or not numbers keep their defaults.
void numbers(const Source& source, const DynamicConfigValue& owner, const char* key, f32* fields, u32 count) {
  if (const DynamicConfigValue* v = container(source, owner, key, true)) {
    // Bounded by both lengths: a short array sets its first fields and a long one has its rest
    // ignored. For a field that holds 0 0 1, the array [0 2] gives 0 2 1.
    for (u32 i = 0; i < count && i < v->size(); ++i)
      fields[i] = (*v)[i].to_float(fields[i]);
  }
}

// Goes through a local array that starts from the field's present values, so a component the
// source lacks is written back unchanged.
void vector3(const Source& source, const DynamicConfigValue& owner, const char* key, Vector3& field) {
  f32 xyz[3] = {field.x, field.y, field.z};
  numbers(source, owner, key, xyz, 3);
  field = {xyz[0], xyz[1], xyz[2]};
}

// Members that are absent keep what the field holds. The joint compiler resets the type's data
// before it calls this, so that is the default spring.
void spring(const Source& source, const DynamicConfigValue& owner, const char* key, JointSpring& field) {
  if (const DynamicConfigValue* v = container(source, owner, key, false)) {
    number(*v, "spring", field.spring);
    number(*v, "damper", field.damper);
    number(*v, "target", field.target);
  }
}

// Works as spring does: a missing "motor" object leaves both numbers as they were.
void motor(const Source& source, const DynamicConfigValue& owner, const char* key, JointMotor& field) {
  if (const DynamicConfigValue* v = container(source, owner, key, false)) {
    number(*v, "velocity_target", field.velocity_target);
    number(*v, "max_force", field.max_force);
  }
}

// Byte size of a vertex element of a format: formats 0 to 3 are 1 to 4 floats.
u32 element_bytes(u32 format) { return (format + 1) * 4; }

// The geometry's triangles for cooking; false after the report when it has none to give.
bool cooking_source(const Source& source, const MeshGeometry& g, physics::CookingSource& out) {
  const VertexDeclaration& d = g.declaration;
  // Adds up the sizes of the elements that lie before the position (semantic 0). With an element
  // of format 3 and one of format 1 in front, the offset is 16 + 8 = 24. The loop stops at
  // MAX_ELEMENTS too, so a too large element_count cannot lead past the array.
  u32 offset = 0, i = 0;
  for (; i < d.element_count && i < VertexDeclaration::MAX_ELEMENTS; ++i) {
    if (d.elements[i].semantic == 0)
      break;
    offset += element_bytes(d.elements[i].format);
  }
  // Fails when the loop ran out without finding a position, or when the position has fewer than
  // three floats (format 2 is three). The two index tests must come before the format is read, as
  // i may be one past the end.
  if (!ELEMENT_HOLDS(source, i < d.element_count && i < VertexDeclaration::MAX_ELEMENTS && d.elements[i].format >= 2,
                    "the mesh has no position channel of three values"))
    return false;
  // The streams give counts and strides; an index stream with stride 0 holds 16-bit indices, any
  // other stride is taken as 32-bit.
  const u32 stride = g.vertex_stream.stride, vertices = g.vertex_stream.count;
  const u32 index_size = g.index_stream.stride ? 4 : 2, indices = g.index_stream.count;
  // The first test keeps the 12 bytes of a position inside one vertex. The products are formed in
  // 64 bits, since a 32-bit product could wrap and pass: 1000 vertices of stride 32 need 32000
  // bytes of vertex data.
  if (!ELEMENT_HOLDS(source, offset + 12 <= stride && u64(stride) * vertices <= g.vertex_data.size() &&
                                u64(index_size) * indices <= g.index_data.size(),
                    "the mesh's streams do not hold their counts"))
    return false;
  // Nothing is copied: the cooking source points into the geometry's own buffers, which must stay
  // in place until cooking is done. Adding the offset here lets the cooker step by the stride from
  // position to position.
  out.positions = g.vertex_data.data() + offset;
  out.position_stride = stride;
  out.vertex_count = vertices;
  out.indices = g.index_data.data();
  out.index_size = index_size;
  out.index_count = indices;
  return true;
}

// Moves m's translation to the point c of its own axes.
void move_to(Matrix4x4& m, const f32 c[3]) {
  // Equal to putting a translation by c in front of m. It reads the three axis rows and writes
  // only the translation, so it can work in place. With a y axis of length 2 and c = (0, 1, 0),
  // the matrix moves 2 units along that axis.
  for (u32 k = 0; k < 3; ++k)
    m.v[12 + k] += c[0] * m.v[k] + c[1] * m.v[4 + k] + c[2] * m.v[8 + k];
}

// Fills one shape from its element: finds the renderable, fits the chosen type to its mesh, then
// stores the pose relative to the actor. An early return leaves a half-filled shape in the actor,
// and the pose and the rule check at the end are then skipped.
void compile_shape(ShapeResource& shape, const DynamicConfigValue& element, const Vector<Renderable>& renderables,
                   const Matrix4x4& actor_inverse, const Source& source) {
  // A missing material or template does not stop the shape, so where the reporter returns the
  // remaining faults of the element are reported as well.
  if (const String* s = required_string(source, element, "material"))
    shape.material = name_of(*s);
  if (const String* s = required_string(source, element, "template"))
    shape.shape_template = name_of(*s);
  const String* mesh_name = required_string(source, element, "shape");
  if (!mesh_name)
    return;
  const IdString32 mesh_id(mesh_name->c_str());
  const Renderable* renderable = nullptr;
  for (const Renderable& r : renderables) {
    // A renderable of the right name still counts only with geometry and a node inside its graph.
    // The sign test has to precede the cast, which would turn -1 into a huge index. With duplicate
    // names the first usable one wins.
    if (r.name == mesh_id && r.geometry && r.node.graph && r.node.index >= 0 &&
        u32(r.node.index) < r.node.graph->node_count()) {
      renderable = &r;
      break;
    }
  }
  if (!renderable) {
    XERROR("Mesh object not found %s (%s in %s)", mesh_name->c_str(), source.what(), source.path());
    return;
  }
  // A copy of the node's world pose. The cases below move or turn it to where the shape sits on
  // the mesh, and it stays a world pose until the product with actor_inverse at the end.
  Matrix4x4 m = renderable->node.graph->world[u32(renderable->node.index)];
  const MeshGeometry& g = *renderable->geometry;
  const String* type = required_string(source, element, "type");
  if (!type)
    return;
  // The search index is the type number: "capsule" stops at 2, and an unknown word runs to
  // SHAPE_TYPE_COUNT, which is refused before shape.type is set.
  u32 t = 0;
  while (t < SHAPE_TYPE_COUNT && *type != SHAPE_TYPES[t])
    ++t;
  if (t == SHAPE_TYPE_COUNT) {
    XERROR("Unknown shape type %s (%s in %s)", type->c_str(), source.what(), source.path());
    return;
  }
  shape.type = t;
  const f32 lo[3] = {g.bounds_min.x, g.bounds_min.y, g.bounds_min.z};
  const f32 hi[3] = {g.bounds_max.x, g.bounds_max.y, g.bounds_max.z};
  // Centre and half extents of the mesh's bounds, in mesh space. Bounds from -1 to 3 on an axis
  // give centre 1 and half extent 2.
  f32 c[3], h[3];
  for (u32 k = 0; k < 3; ++k) {
    c[k] = (lo[k] + hi[k]) * 0.5f;
    h[k] = hi[k] - c[k];
  }
  switch (t) {
    case SHAPE_SPHERE:
      // About the mesh's own origin, which the sphere stays centred on.
      shape.geometry[0] = g.radius;
      break;
    case SHAPE_BOX:
      // The box is described about its own centre, so the pose must move from the mesh's origin to
      // the centre of the bounds; otherwise a mesh modelled off its origin would get a displaced
      // box.
      memcpy(shape.geometry, h, sizeof h);
      move_to(m, c);
      break;
    case SHAPE_CAPSULE: {
      // Has to run before the axis rows are replaced below, because the centre is given along the
      // mesh's axes.
      move_to(m, c);
      // i is the longest axis of the box. Ties go to the later axis: equal extents on all three
      // give 2, and (2, 2, 1) gives 1.
      const u32 i = h[0] > h[1] && h[0] > h[2] ? 0 : h[1] > h[2] ? 1 : 2;
      // The radius covers the wider of the two other axes. For half extents (0.5, 2, 0.3), i is 1
      // and the radius is max(0.3, 0.5) = 0.5.
      const f32 radius = std::fmax(h[(i + 1) % 3], h[(i + 2) % 3]);
      shape.geometry[0] = radius;
      // The length without the round ends: for half extents (0.5, 2, 0.3) it is 2 * (2 - 0.5) = 3,
      // and 3 plus two radii is the box's full 4. A cube gives 0, which leaves a sphere. The bound
      // keeps the value from going below 0.
      shape.geometry[1] = std::fmax(0.0f, 2.0f * (h[i] - radius));
      // The capsule's own y axis along the box axis i.
      const f32 w[3] = {m.v[4 * i], m.v[4 * i + 1], m.v[4 * i + 2]};
      f32 t0[3];
      // Picks a vector at right angles to w, in the form that cannot nearly vanish for a unit w.
      // The first form is built from w's x and y, which are both near 0 when w points along z; the
      // second is built from y and z, which are 0 when w points along x.
      if (-0.5f < w[2] && w[2] < 0.5f) {
        t0[0] = -w[1], t0[1] = w[0], t0[2] = 0.0f;
      } else {
        t0[0] = 0.0f, t0[1] = w[2], t0[2] = -w[1];
      }
      // Both forms above are already perpendicular to w on paper; taking out the part along w
      // removes what rounding has left.
      const f32 d = t0[0] * w[0] + t0[1] * w[1] + t0[2] * w[2];
      f32 tt[3] = {t0[0] - d * w[0], t0[1] - d * w[1], t0[2] - d * w[2]};
      const f32 length = std::sqrt(tt[0] * tt[0] + tt[1] * tt[1] + tt[2] * tt[2]);
      // A degenerate axis gives a zero vector here instead of a division by zero.
      for (f32& x : tt)
        x = length < 0.0001f ? 0.0f : x / length;
      // The cross product of the new y and z axes, which makes the frame right-handed. For w = (1,
      // 0, 0) the steps give tt = (0, 1, 0) and x = (0, 0, 1).
      const f32 x[3] = {w[1] * tt[2] - w[2] * tt[1], w[2] * tt[0] - w[0] * tt[2], w[0] * tt[1] - w[1] * tt[0]};
      // Replaces the three axis rows and leaves the translation that move_to has set.
      for (u32 k = 0; k < 3; ++k) {
        m.v[k] = x[k];
        m.v[4 + k] = w[k];
        m.v[8 + k] = tt[k];
      }
      break;
    }
    default: {
      // Mesh and convex shapes are cooked from the vertices in mesh space, so the pose stays that
      // of the node and geometry is not touched.
      physics::CookingSource cooking;
      if (!cooking_source(source, g, cooking))
        return;
      // Starts as an empty text so that the report below has something to print when the cooker
      // names no reason.
      const char* error = "";
      const bool ok = t == SHAPE_MESH ? physics::cook_triangle_mesh(cooking, shape.cooked, &error)
                                      : physics::cook_convex_mesh(cooking, shape.cooked, &error);
      // Reports and goes on: where the reporter returns, the pose is still computed.
      ELEMENT_HOLDS(source, ok, "cooking the mesh %s failed: %s", mesh_name->c_str(), error);
      break;
    }
  }
  // With row vectors this reads mesh to world, then world to actor. A mesh at x = 5 under an
  // unrotated actor at x = 3 gets a local x of 2. Swapping the factors would give a wrong pose as
  // soon as the actor is turned.
  shape.local_pose = multiply(m, actor_inverse);
  // Comes last because the rule looks at the type, the geometry and the finished local pose
  // together.
  source.breach(physics_rules::shape(shape.type, shape.geometry, shape.local_pose));
}

// ---------------------------------------------------------------------------------------------
// Reading stored records

// A damaged record: a fatal error naming the resource and what in it.
void damaged(const char* resource, const char* what, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Only reports. Where the reporter returns, it is the caller that has to stop reading and return
// false.
void damaged(const char* resource, const char* what, const char* format, ...) {
  char detail[256];
  va_list args;
  va_start(args, format);
  vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  XERROR("Damaged physics record in %s (%s): %s", resource ? resource : "?", what, detail);
}

// Writes the value's own bytes in the machine's byte order, and its width follows from the
// argument's type. It suits plain values without padding; get must be called with a type of the
// same size.
template <class T> void put(OutputArchive& a, const T& v) { a.write(&v, sizeof(T)); }
void put_name(OutputArchive& a, IdString32 n) { put(a, n.id()); }
// Twelve bytes from x onward, which counts on x, y and z lying next to each other. The stored size
// does not depend on the size of Vector3.
void put_vector(OutputArchive& a, const Vector3& v) { a.write(&v.x, 12); }

// Does not look at how much is left: the readers below compare remaining() with the size of a
// whole block before they start on it.
template <class T> T get(InputArchive& a) {
  T v;
  a.read(&v, sizeof(T));
  return v;
}
IdString32 get_name(InputArchive& a) { return IdString32(get<u32>(a)); }
// A stored flag is 0 or 1; any other byte is damage. Read as a byte: loading a bool that holds
// another value is undefined.
bool get_flag(InputArchive& a, bool& flag) {
  const u8 byte = get<u8>(a);
  flag = byte == 1;
  return byte <= 1;
}
Vector3 get_vector(InputArchive& a) {
  Vector3 v;
  a.read(&v.x, 12);
  return v;
}
// Twelve bytes in the order spring, damper, target, the order in which get_spring takes them back.
void put_spring(OutputArchive& a, const JointSpring& s) {
  put(a, s.spring);
  put(a, s.damper);
  put(a, s.target);
}
JointSpring get_spring(InputArchive& a) {
  JointSpring s;
  s.spring = get<f32>(a);
  s.damper = get<f32>(a);
  s.target = get<f32>(a);
  return s;
}

// Bytes of a stored actor before its shapes, after them, and of a shape before its geometry.
constexpr u32 ACTOR_HEAD_SIZE = 3 * 4 + 64 + 4;
// The callback ids and the enabled byte: with five callbacks, 5 * 4 + 1 = 21 bytes.
// ActorResource::read sets this much aside when it judges the shape count.
constexpr u32 ACTOR_TAIL_SIZE = ACTOR_CALLBACK_COUNT * 4 + 1;
// Type, two names, the 64-byte local pose and the count of cooked bytes: 80 bytes. The cooked
// bytes and the geometry follow and vary.
constexpr u32 SHAPE_HEAD_SIZE = 3 * 4 + 64 + 4;
// Bytes of geometry stored by shape type: a sphere's radius, a box's three half extents, a
// capsule's radius and length. Mesh and convex shapes store none, as their cooked bytes carry the
// form.
const u32 SHAPE_GEOMETRY_SIZE[SHAPE_TYPE_COUNT] = {4, 12, 8, 0, 0};

// What JointDesc::write adds after the fixed part: 60 bytes for a spherical joint, 28 for a
// revolute one, 20 for a distance one. Types without data of their own give 0. A field added to
// one of them has to be counted in its size as well, or read would run past its check.
u32 type_data_size(u32 type) {
  switch (type) {
    case JOINT_SPHERICAL:
      return JointDesc::SPHERICAL_SIZE;
    case JOINT_REVOLUTE:
      return JointDesc::REVOLUTE_SIZE;
    case JOINT_DISTANCE:
      return JointDesc::DISTANCE_SIZE;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ActorResource

bool ActorResource::make_meshes(PhysicsSDK& sdk, const char* resource) {
  // Makes the SDK's mesh objects out of the cooked bytes into loaded, without handing them out
  // through mesh yet. It is all or nothing: one failure releases what the actor has loaded,
  // including meshes from an earlier call.
  for (u32 i = 0; i < shapes.size(); ++i) {
    ShapeResource& s = shapes[i];
    // A shape that already has its mesh is passed over, so a repeated call makes no second object.
    if (!is_mesh(s.type) || s.loaded)
      continue;
    const char* error = "";
    // Both kinds of mesh share one untyped pointer; the shape's type is what later tells
    // destroy_meshes which kind to release.
    s.loaded = s.type == SHAPE_MESH ? static_cast<void*>(sdk.create_triangle_mesh(s.cooked.data(), s.cooked.size(), &error))
                                    : static_cast<void*>(sdk.create_convex_mesh(s.cooked.data(), s.cooked.size(), &error));
    if (!s.loaded) {
      // Runs before the report, so no mesh is left over when the report does not return.
      destroy_meshes(sdk);
      char what[64];
      snprintf(what, sizeof what, "actor %s, shape %u", NameText(name).text, i);
      damaged(resource, what, "cooked %s: %s", SHAPE_TYPES[s.type], error);
      return false;
    }
  }
  return true;
}

void ActorResource::create_meshes(PhysicsSDK& sdk) {
  // After a failure the cooked bytes are kept and no shape gets its mesh pointer here.
  if (!make_meshes(sdk, "a unit resource"))
    return;
  for (ShapeResource& s : shapes) {
    if (!is_mesh(s.type))
      continue;
    // loaded owns the object and mesh is the pointer make_actor_desc passes on. The two are apart
    // so that mesh can be cleared while the object lives on.
    s.mesh = s.loaded;
    // The cooked bytes are dropped once the object exists. From then on write would store none for
    // this shape, and after destroy_meshes there is nothing to make the mesh from until the record
    // is read again.
    s.cooked.resize(0);
  }
}

// Clears only the pointers given to descriptions; the objects stay in loaded until destroy_meshes.
// A later create_meshes finds them there and sets mesh again without the cooked bytes.
void ActorResource::release_meshes(PhysicsSDK&) {
  for (ShapeResource& s : shapes) {
    if (is_mesh(s.type))
      s.mesh = nullptr;
  }
}

// Frees the objects themselves. Descriptions made earlier still hold the pointers, so they must be
// out of use by then.
void ActorResource::destroy_meshes(PhysicsSDK& sdk) {
  for (ShapeResource& s : shapes) {
    if (!s.loaded)
      continue;
    if (s.type == SHAPE_MESH)
      sdk.release_triangle_mesh(static_cast<physics::TriangleMesh*>(s.loaded));
    else
      sdk.release_convex_mesh(static_cast<physics::ConvexMesh*>(s.loaded));
    // Clearing both pointers makes a second call release nothing and leaves no dangling mesh for
    // make_actor_desc.
    s.loaded = nullptr;
    s.mesh = nullptr;
  }
}

// Turns the stored names into the properties known globally at the time of the call. Shapes are
// appended to those desc already has. Mesh shapes get a null mesh unless create_meshes has run.
void ActorResource::make_actor_desc(ActorDesc& desc) const {
  const PhysicsProperties& properties = physics_properties::global();
  desc.actor = properties.actor_properties(actor_template);
  for (const ShapeResource& s : shapes) {
    // An unknown type is reported and left out, after which the indices in desc no longer match
    // those of the resource's shapes.
    if (s.type >= SHAPE_TYPE_COUNT) {
      XERROR("Unknown shape type %u of actor %s", s.type, NameText(name).text);
      continue;
    }
    ShapeDesc& d = desc.shapes.push_back(ShapeDesc());
    d.type = s.type;
    memcpy(d.geometry, s.geometry, sizeof d.geometry);
    d.mesh = s.mesh;
    d.material = properties.material_properties(s.material);
    d.shape = properties.shape_properties(s.shape_template);
    d.local_pose = s.local_pose;
  }
  for (u32 i = 0; i < ACTOR_CALLBACK_COUNT; ++i)
    desc.callbacks[i] = callbacks[i];
  desc.enabled = enabled;
}

bool ActorResource::find_undefined_name(const PhysicsProperties& properties, const char*& what, IdString32& undefined,
                                        i32& shape) const {
  // -1 says that the name belongs to the actor itself; otherwise shape is the index of the shape
  // that uses it. The search stops at the first undefined name: the actor template, then for each
  // shape its template before its material.
  shape = -1;
  if (!properties._actor_properties.has(actor_template)) {
    what = "actor template";
    undefined = actor_template;
    return true;
  }
  for (u32 i = 0; i < shapes.size(); ++i) {
    shape = i32(i);
    undefined = shapes[i].shape_template;
    what = "shape template";
    if (!properties._shape_properties.has(undefined))
      return true;
    undefined = shapes[i].material;
    what = "material";
    if (!properties._material_properties.has(undefined))
      return true;
  }
  // The outputs mean something only when the result is true. With two shapes and every name
  // defined, shape is left at 1 and undefined at the second shape's material.
  return false;
}

void ActorResource::write(OutputArchive& a) const {
  // The order of the puts is the record format, which read follows step by step. An actor with one
  // sphere and five callbacks takes 80 + 80 + 4 + 21 = 185 bytes.
  put_name(a, name);
  put_name(a, actor_template);
  put_name(a, node);
  a.write(pose.v, 64);
  // put takes its width from the type of size(), and read takes the count back as a u32, so the
  // two must stay the same width. The same holds for the size of the cooked bytes.
  put(a, shapes.size());
  for (const ShapeResource& s : shapes) {
    put(a, s.type);
    put_name(a, s.material);
    put_name(a, s.shape_template);
    a.write(s.local_pose.v, 64);
    put(a, s.cooked.size());
    if (!s.cooked.empty())
      a.write(s.cooked.data(), s.cooked.size());
    // The type is tested before it indexes the size table. The geometry comes after the cooked
    // bytes, though their size stands in front of them in the shape's head.
    if (s.type < SHAPE_TYPE_COUNT && SHAPE_GEOMETRY_SIZE[s.type])
      a.write(s.geometry, SHAPE_GEOMETRY_SIZE[s.type]);
  }
  for (IdString32 c : callbacks)
    put_name(a, c);
  put(a, u8(enabled ? 1 : 0));
}

bool ActorResource::read(InputArchive& a, const char* resource) {
  // One check covers the three names, the pose and the shape count, which are then read without
  // further tests.
  if (a.remaining() < ACTOR_HEAD_SIZE) {
    damaged(resource, "actor", "the record ends inside its first %u bytes", ACTOR_HEAD_SIZE);
    return false;
  }
  name = get_name(a);
  actor_template = get_name(a);
  node = get_name(a);
  a.read(pose.v, 64);
  const u32 count = get<u32>(a);
  char what[64];
  snprintf(what, sizeof what, "actor %s", NameText(name).text);
  // Sets the tail aside before judging the shapes. The comparison guards the unsigned subtraction,
  // which would wrap to a huge number for a short record.
  const u64 room = a.remaining() >= ACTOR_TAIL_SIZE ? a.remaining() - ACTOR_TAIL_SIZE : 0;
  // Refuses an impossible count before memory is made for it, and divides so that no product can
  // overflow. With 200 bytes left and a tail of 21, room is 179 and at most two heads of 80 bytes
  // fit.
  if (count > room / SHAPE_HEAD_SIZE) {
    damaged(resource, what, "%u shapes do not fit the %llu bytes left", count,
            static_cast<unsigned long long>(a.remaining()));
    return false;
  }
  shapes.resize(count);
  for (u32 i = 0; i < count; ++i) {
    ShapeResource& s = shapes[i];
    snprintf(what, sizeof what, "actor %s, shape %u", NameText(name).text, i);
    // Needed again for every shape: the count was judged by the heads alone, and the cooked bytes
    // and geometry of earlier shapes have used up some of that room.
    if (a.remaining() < SHAPE_HEAD_SIZE) {
      damaged(resource, what, "the record ends inside the shape");
      return false;
    }
    s.type = get<u32>(a);
    s.material = get_name(a);
    s.shape_template = get_name(a);
    a.read(s.local_pose.v, 64);
    const u32 cooked = get<u32>(a);
    // Must come before the type indexes SHAPE_GEOMETRY_SIZE just below.
    if (s.type >= SHAPE_TYPE_COUNT) {
      damaged(resource, what, "unknown shape type %u", s.type);
      return false;
    }
    // Summed in 64 bits: a damaged count of 0xFFFFFFFC plus a box's 12 bytes would wrap to 8 in 32
    // bits and pass.
    if (u64(cooked) + SHAPE_GEOMETRY_SIZE[s.type] > a.remaining()) {
      damaged(resource, what, "%u cooked bytes do not fit the %llu bytes left", cooked,
              static_cast<unsigned long long>(a.remaining()));
      return false;
    }
    s.cooked.resize(cooked);
    if (cooked)
      a.read(s.cooked.data(), cooked);
    if (SHAPE_GEOMETRY_SIZE[s.type])
      a.read(s.geometry, SHAPE_GEOMETRY_SIZE[s.type]);
  }
  // The tail set aside for the count check may have been used up by the cooked bytes since, so it
  // is checked once more.
  if (a.remaining() < ACTOR_TAIL_SIZE) {
    damaged(resource, what, "the record ends inside its last %u bytes", ACTOR_TAIL_SIZE);
    return false;
  }
  for (IdString32& c : callbacks)
    c = get_name(a);
  if (!get_flag(a, enabled)) {
    damaged(resource, what, "the enabled flag is neither 0 nor 1");
    return false;
  }
  return true;
}

// Returns the new shape's index in shapes, through which the caller can set what is not given
// here, such as the local pose; that stays at the default of ShapeDesc.
u32 ActorDesc::add_sphere(f32 radius, const MaterialProperties& material, const ShapeProperties& shape) {
  ShapeDesc& d = shapes.push_back(ShapeDesc());
  d.type = SHAPE_SPHERE;
  d.geometry[0] = radius;
  d.material = material;
  d.shape = shape;
  return shapes.size() - 1;
}

// Takes half extents, the measure compile_shape stores for a box too: a box 2 units wide is given
// as 1.
u32 ActorDesc::add_box(const Vector3& half_extents, const MaterialProperties& material, const ShapeProperties& shape) {
  ShapeDesc& d = shapes.push_back(ShapeDesc());
  d.type = SHAPE_BOX;
  d.geometry[0] = half_extents.x;
  d.geometry[1] = half_extents.y;
  d.geometry[2] = half_extents.z;
  d.material = material;
  d.shape = shape;
  return shapes.size() - 1;
}

// ---------------------------------------------------------------------------------------------
// JointDesc and MoverDesc

void JointDesc::write(OutputArchive& a) const {
  // The fixed part is the same for every type: a name, a flag byte, two actor names, eight vectors
  // and four 4-byte values, 4 + 1 + 8 + 96 + 16 = 125 bytes. read tests FIXED_SIZE once for the
  // lot, so that constant has to count each of them.
  put_name(a, name);
  put(a, u8(enabled ? 1 : 0));
  put_name(a, actor_1);
  put_name(a, actor_2);
  // read walks the same list in the same order. The compiler sets neither global_axis nor
  // global_anchor, so a freshly compiled joint stores their defaults.
  for (const Vector3* v : {&normal_1, &normal_2, &axis_1, &axis_2, &global_axis, &anchor_1, &anchor_2, &global_anchor})
    put_vector(a, *v);
  put(a, max_force);
  put(a, max_torque);
  put(a, flags);
  put(a, type);
  // The type has just been written, so the reader knows which data follows. Joints of the other
  // types end here.
  if (type == JOINT_SPHERICAL) {
    put_vector(a, spherical.swing_axis);
    put(a, spherical.twist_low);
    put(a, spherical.twist_high);
    put(a, spherical.swing_limit);
    put_spring(a, spherical.twist_spring);
    put_spring(a, spherical.swing_spring);
    put_spring(a, spherical.joint_spring);
  } else if (type == JOINT_REVOLUTE) {
    put(a, revolute.limit_low);
    put(a, revolute.limit_high);
    put(a, revolute.motor.velocity_target);
    put(a, revolute.motor.max_force);
    put_spring(a, revolute.spring);
  } else if (type == JOINT_DISTANCE) {
    put(a, distance.min_distance);
    put(a, distance.max_distance);
    put_spring(a, distance.spring);
  }
}

bool JointDesc::read(InputArchive& a, const char* resource) {
  if (a.remaining() < FIXED_SIZE) {
    damaged(resource, "joint", "the record ends inside its first %u bytes", FIXED_SIZE);
    return false;
  }
  name = get_name(a);
  // The result is only remembered: the rest of the fixed part is known to be there, and reading on
  // first lets the report name the joint.
  const bool flag_ok = get_flag(a, enabled);
  actor_1 = get_name(a);
  actor_2 = get_name(a);
  for (Vector3* v : {&normal_1, &normal_2, &axis_1, &axis_2, &global_axis, &anchor_1, &anchor_2, &global_anchor})
    *v = get_vector(a);
  max_force = get<f32>(a);
  max_torque = get<f32>(a);
  flags = get<u32>(a);
  type = get<u32>(a);
  char what[48];
  snprintf(what, sizeof what, "joint %s", NameText(name).text);
  if (!flag_ok) {
    damaged(resource, what, "the enabled flag is neither 0 nor 1");
    return false;
  }
  // Has to stand before the type is used: JOINT_TYPES is indexed with it in the next report, and
  // type_data_size would answer 0 for an unknown number.
  if (type >= JOINT_TYPE_COUNT) {
    damaged(resource, what, "unknown joint type %u", type);
    return false;
  }
  if (a.remaining() < type_data_size(type)) {
    damaged(resource, what, "the record ends inside its %s data", JOINT_TYPES[type]);
    return false;
  }
  // Only the data of the joint's own type is filled; the other types' fields are not read from the
  // record.
  if (type == JOINT_SPHERICAL) {
    spherical.swing_axis = get_vector(a);
    spherical.twist_low = get<f32>(a);
    spherical.twist_high = get<f32>(a);
    spherical.swing_limit = get<f32>(a);
    spherical.twist_spring = get_spring(a);
    spherical.swing_spring = get_spring(a);
    spherical.joint_spring = get_spring(a);
  } else if (type == JOINT_REVOLUTE) {
    revolute.limit_low = get<f32>(a);
    revolute.limit_high = get<f32>(a);
    revolute.motor.velocity_target = get<f32>(a);
    revolute.motor.max_force = get<f32>(a);
    revolute.spring = get_spring(a);
  } else if (type == JOINT_DISTANCE) {
    distance.min_distance = get<f32>(a);
    distance.max_distance = get<f32>(a);
    distance.spring = get_spring(a);
  }
  return true;
}

// Seven values of 4 bytes, 28 in all, which SIZE has to equal for read's single check to cover
// them.
void MoverDesc::write(OutputArchive& a) const {
  put(a, height);
  put(a, radius);
  put_name(a, collision_filter);
  put(a, slope_limit);
  put(a, step_offset);
  put_name(a, on_actor_hit);
  put_name(a, on_mover_hit);
}

bool MoverDesc::read(InputArchive& a, const char* resource) {
  // The length is the one thing tested here: the numbers are taken as stored, their ranges having
  // been checked when the mover was compiled.
  if (a.remaining() < SIZE) {
    damaged(resource, "mover", "the record ends inside its %u bytes", SIZE);
    return false;
  }
  height = get<f32>(a);
  radius = get<f32>(a);
  collision_filter = get_name(a);
  slope_limit = get<f32>(a);
  step_offset = get<f32>(a);
  on_actor_hit = get_name(a);
  on_mover_hit = get_name(a);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Compilers

// ---------------------------------------------------------------------------------------------
// The keys of the physics file

namespace physics_source {

namespace {

using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

// Taken from physics_rules, so the key table's limit follows the limit set there when that one
// changes.
constexpr f64 MOVER_SIZE = physics_rules::MAX_MOVER_SIZE;

// The table describes keys and does not read them: a key added here has no effect until
// compile_shape reads it. The words for "type" must stay those of SHAPE_TYPES.
constexpr Key SHAPE_KEYS[] = {
    {.key = "shape", .kind = Kind::STRING, .default_words = "required", .meaning = "a renderable of the unit"},
    {.key = "type", .kind = Kind::STRING, .names = "sphere box capsule mesh convex", .default_words = "required"},
    {.key = "material", .kind = Kind::STRING, .default_words = "required",
     .meaning = "a material of the physics properties"},
    {.key = "template", .kind = Kind::STRING, .default_words = "required",
     .meaning = "a shape template of the physics properties"},
};
constexpr key_table::Table SHAPE = key_table::table("shape", SHAPE_KEYS);

// The five event keys have to be spelled as in CALLBACK_KEYS, from which the compiler looks them
// up.
constexpr Key ACTOR_KEYS[] = {
    {.key = "name", .kind = Kind::STRING, .default_words = "required"},
    {.key = "template", .kind = Kind::STRING, .default_words = "required",
     .meaning = "an actor template of the physics properties"},
    {.key = "node", .kind = Kind::STRING, .default_words = "required", .meaning = "a node of the scene"},
    {.key = "shapes", .kind = Kind::OBJECTS, .members = &SHAPE, .default_words = "required",
     .meaning = "at least one shape"},
    {.key = "on_start_touch", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "on_end_touch", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "on_trigger_enter", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "on_trigger_leave", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "on_trigger_stay", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "enabled", .kind = Kind::BOOL, .default_words = "true"},
};
constexpr key_table::Table ACTOR = key_table::table("actor", ACTOR_KEYS);

// Only "target" sets a lower bound, since an angle or a distance may be negative here while a
// stiffness or a damping is not given one of its own.
constexpr Key SPRING_KEYS[] = {
    {.key = "spring", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "stiffness; the spring is on when not 0"},
    {.key = "damper", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0", .meaning = "damping"},
    {.key = "target", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "0",
     .meaning = "an angle or a distance"},
};
constexpr key_table::Table SPRING = key_table::table("joint spring", SPRING_KEYS);

constexpr Key MOTOR_KEYS[] = {
    {.key = "velocity_target", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "0",
     .meaning = "radians a second"},
    {.key = "max_force", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "the motor is on when not 0"},
};
constexpr key_table::Table MOTOR = key_table::table("joint motor", MOTOR_KEYS);

// A point or a direction of three finite numbers (an axis's length is the rules' to check).
constexpr Key vector3_key(const char* key, const char* default_words, const char* meaning) {
  // Filled by position, unlike the named entries around it, so a new or moved member of Key shifts
  // these values. The 3 is the count of numbers.
  return {key, Kind::NUMBERS, -UNBOUNDED, UNBOUNDED, nullptr, 3, nullptr, default_words, meaning};
}
// Also filled by position; it makes the key an object whose members are checked by the SPRING
// table.
constexpr Key spring_key(const char* key) { return {key, Kind::OBJECT, 0, 0, nullptr, 0, &SPRING, "none", ""}; }

// One table serves all joint types, so a key of another type passes it: "motor" on a distance
// joint is a known key. warn_unread_joint_keys reports that case.
constexpr Key JOINT_KEYS[] = {
    {.key = "name", .kind = Kind::STRING, .default_words = "none"},
    {.key = "type", .kind = Kind::STRING,
     .names = "spherical revolute prismatic cylindrical fixed distance point_in_plane point_on_line",
     .default_words = "required"},
    {.key = "enabled", .kind = Kind::BOOL, .default_words = "true"},
    {.key = "actor_1", .kind = Kind::STRING, .default_words = "the world", .meaning = "an actor of the unit"},
    {.key = "actor_2", .kind = Kind::STRING, .default_words = "the world", .meaning = "an actor of the unit"},
    vector3_key("anchor_1", "[0 0 0]", "the joint's point in the actor's frame"),
    vector3_key("anchor_2", "[0 0 0]", "the joint's point in the actor's frame"),
    vector3_key("axis_1", "[0 0 1]", "the joint's axis in the actor's frame"),
    vector3_key("axis_2", "[0 0 1]", "the joint's axis in the actor's frame"),
    vector3_key("normal_1", "[1 0 0]", "across the axis"),
    vector3_key("normal_2", "[1 0 0]", "across the axis"),
    {.key = "max_force", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "unbreakable"},
    {.key = "max_torque", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "unbreakable"},
    vector3_key("swing_axis", "[0 0 1]", "spherical"),
    {.key = "twist_limit", .kind = Kind::NUMBERS, .min = -UNBOUNDED, .max = UNBOUNDED, .count = 2,
     .default_words = "no limit", .meaning = "spherical: [low high]"},
    {.key = "swing_limit", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "no limit",
     .meaning = "spherical: the cone's half angle"},
    spring_key("twist_spring"),
    spring_key("swing_spring"),
    spring_key("joint_spring"),
    {.key = "limit_low", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "no limit",
     .meaning = "revolute"},
    {.key = "limit_high", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "no limit",
     .meaning = "revolute"},
    {.key = "motor", .kind = Kind::OBJECT, .members = &MOTOR, .default_words = "off", .meaning = "revolute"},
    spring_key("spring"),
    {.key = "min_distance", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "no limit",
     .meaning = "distance"},
    {.key = "max_distance", .kind = Kind::NUMBER, .min = -UNBOUNDED, .max = UNBOUNDED, .default_words = "no limit",
     .meaning = "distance"},
};
constexpr key_table::Table JOINT = key_table::table("joint", JOINT_KEYS);

// The default slope limit of 0.707 is the cosine of about 45 degrees; a smaller value allows a
// steeper slope.
constexpr Key MOVER_KEYS[] = {
    {.key = "height", .kind = Kind::NUMBER, .max = MOVER_SIZE, .default_words = "2", .above_min = true},
    {.key = "radius", .kind = Kind::NUMBER, .max = MOVER_SIZE, .default_words = "0.5", .above_min = true},
    {.key = "collision_filter", .kind = Kind::STRING, .default_words = "required",
     .meaning = "a filter of the physics properties"},
    {.key = "slope_limit", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.707",
     .meaning = "the cosine of the steepest slope"},
    {.key = "step_offset", .kind = Kind::NUMBER, .max = MOVER_SIZE, .default_words = "0.5",
     .meaning = "the highest step"},
    {.key = "on_actor_hit", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
    {.key = "on_mover_hit", .kind = Kind::STRING, .default_words = "none", .meaning = "an event name"},
};
constexpr key_table::Table MOVER = key_table::table("mover", MOVER_KEYS);

// The root of the tables. It points to ACTOR, JOINT and MOVER, as ACTOR points to SHAPE, so each
// table has to be defined before the one that refers to it.
constexpr Key KEYS[] = {
    {.key = "actors", .kind = Kind::OBJECTS, .members = &ACTOR, .default_words = "none"},
    {.key = "joints", .kind = Kind::OBJECTS, .members = &JOINT, .default_words = "none"},
    {.key = "movers", .kind = Kind::OBJECTS, .members = &MOVER, .default_words = "none",
     .meaning = "only the first is made"},
    {.key = "disable_collision_pairs", .kind = Kind::ARRAY, .default_words = "none", .meaning = "pairs of actor names"},
};
constexpr key_table::Table TABLE = key_table::table("physics", KEYS);

}  // namespace

const key_table::Table& keys() { return TABLE; }

}  // namespace physics_source

namespace actor_resource {

// Fills the actor from its element: names and node first, then the pose, on which the shapes
// depend, then events and flag. An early return leaves the rest at its defaults and skips the rule
// check at the end.
void compile(ActorResource& actor, const DynamicConfigValue& element, const Vector<Renderable>& renderables,
             const SceneGraph& graph, const char* source) {
  // Looked up ahead of the required check, so that the report of a missing name already has a
  // description to print.
  const DynamicConfigValue* name_value = member(element, "name");
  const Source where(source, "actor %s",
                     name_value && name_value->is_string() ? name_value->to_string().c_str() : "without a name");
  // The three are read before any is tested, so an element that lacks several gets a report for
  // each where the reporter returns.
  const String* name = required_string(where, element, "name");
  const String* actor_template = required_string(where, element, "template");
  const String* node = required_string(where, element, "node");
  if (!name || !actor_template || !node)
    return;
  actor.name = name_of(*name);
  actor.actor_template = name_of(*actor_template);
  actor.node = name_of(*node);
  const i32 node_index = graph.find(IdString32(actor.node.id()));
  if (!XCHECK_MSG(node_index != SceneGraph::NOT_FOUND, "Node %s not found for actor %s in %s", node->c_str(),
                  name->c_str(), source ? source : "?"))
    return;
  // The actor's pose is its node's world pose in the scene, so the graph's world matrices must be
  // up to date when this runs.
  actor.pose = graph.world[u32(node_index)];
  Matrix4x4 actor_inverse;
  // Inverted once for all the shapes, which use it to turn their world poses into poses relative
  // to the actor.
  inverse(actor_inverse, actor.pose);
  if (const DynamicConfigValue* shapes = container(where, element, "shapes", true)) {
    for (u32 i = 0; i < shapes->size(); ++i) {
      const DynamicConfigValue& s = (*shapes)[i];
      const DynamicConfigValue* mesh = member(s, "shape");
      const Source shape_where(source, "shape %u (%s) of actor %s", i,
                               mesh && mesh->is_string() ? mesh->to_string().c_str() : "?", name->c_str());
      // The shape is added before it is compiled, so one that fails keeps its place and the index
      // in reports matches the index in the actor.
      compile_shape(actor.shapes.push_back(ShapeResource(actor.shapes.allocator())), s, renderables, actor_inverse,
                    shape_where);
    }
  }
  for (u32 i = 0; i < ACTOR_CALLBACK_COUNT; ++i)
    actor.callbacks[i] = optional_name(element, CALLBACK_KEYS[i]);
  flag(element, "enabled", actor.enabled);
  where.breach(physics_rules::actor(actor.pose, actor.shapes.size()));
}

}  // namespace actor_resource

namespace joint_desc {

namespace {

// The keys only some types of joint read, with the types that read them.
const struct {
  // Spelled as in JOINT_KEYS and as the joint compiler reads it; a key that a further type starts
  // to read needs that type's bit added here.
  const char* key;
  // With revolute at 1 and distance at 5, as in JOINT_TYPES, the mask of "spring" is 2 + 32 = 34.
  u32 types;  // a bit for each JointType
} TYPE_KEYS[] = {
    {"swing_axis", 1u << JOINT_SPHERICAL},     {"twist_limit", 1u << JOINT_SPHERICAL},
    {"swing_limit", 1u << JOINT_SPHERICAL},    {"twist_spring", 1u << JOINT_SPHERICAL},
    {"swing_spring", 1u << JOINT_SPHERICAL},   {"joint_spring", 1u << JOINT_SPHERICAL},
    {"limit_low", 1u << JOINT_REVOLUTE},       {"limit_high", 1u << JOINT_REVOLUTE},
    {"motor", 1u << JOINT_REVOLUTE},           {"min_distance", 1u << JOINT_DISTANCE},
    {"max_distance", 1u << JOINT_DISTANCE},    {"spring", (1u << JOINT_REVOLUTE) | (1u << JOINT_DISTANCE)},
};

// A key of another type of joint, or a revolute joint's upper limit without its lower one, is
// legal but surely not what its author meant: it is read by nothing.
void warn_unread_joint_keys(const Source& where, const DynamicConfigValue& element, u32 type) {
  // The type must be a known one, as it is shifted by and indexes JOINT_TYPES. For "motor" on a
  // distance joint, 2 & 32 is 0, so the warning is given. A nil value counts as absent.
  for (const auto& k : TYPE_KEYS) {
    const DynamicConfigValue* v = member(element, k.key);
    if (v && !v->is_nil() && !(k.types & (1u << type)))
      log_warning("Compiler", "%s: %s: \"%s\" is not read by a joint of the type \"%s\": it is no limit, spring or "
                  "motor of it", where.path(), where.what(), k.key, JOINT_TYPES[type]);
  }
  const DynamicConfigValue* low = member(element, "limit_low");
  const DynamicConfigValue* high = member(element, "limit_high");
  if (type == JOINT_REVOLUTE && high && !high->is_nil() && (!low || low->is_nil()))
    log_warning("Compiler", "%s: %s: \"limit_high\" is not read without \"limit_low\": the joint has no limit",
                where.path(), where.what());
}

}  // namespace

// Reads the fields common to all types, then those of the joint's own type, and checks the result
// against the rules. Keys that are absent keep the defaults the joint came in with.
void compile(JointDesc& joint, const DynamicConfigValue& element, const char* source) {
  const DynamicConfigValue* name_value = member(element, "name");
  const Source where(source, "joint %s",
                     name_value && name_value->is_string() ? name_value->to_string().c_str() : "without a name");
  joint.name = optional_name(element, "name");
  flag(element, "enabled", joint.enabled);
  joint.actor_1 = optional_name(element, "actor_1");
  joint.actor_2 = optional_name(element, "actor_2");
  vector3(where, element, "normal_1", joint.normal_1);
  vector3(where, element, "normal_2", joint.normal_2);
  vector3(where, element, "axis_1", joint.axis_1);
  vector3(where, element, "axis_2", joint.axis_2);
  vector3(where, element, "anchor_1", joint.anchor_1);
  vector3(where, element, "anchor_2", joint.anchor_2);
  number(element, "max_force", joint.max_force);
  number(element, "max_torque", joint.max_torque);
  const String* type = required_string(where, element, "type");
  // Without a known type the data of the type cannot be read, so the joint stays incomplete and
  // goes unchecked.
  if (!type)
    return;
  u32 t = 0;
  while (t < JOINT_TYPE_COUNT && *type != JOINT_TYPES[t])
    ++t;
  if (t == JOINT_TYPE_COUNT) {
    XERROR("Unknown joint type %s (%s in %s)", type->c_str(), where.what(), source ? source : "?");
    return;
  }
  joint.type = t;
  warn_unread_joint_keys(where, element, t);
  if (t == JOINT_SPHERICAL) {
    // Reset first, because the readers below keep a field whose key is absent: without this,
    // values from before would pass for defaults. The reference leads to the joint's own data, not
    // to a copy.
    SphericalJointData& d = joint.spherical = SphericalJointData();
    vector3(where, element, "swing_axis", d.swing_axis);
    // Goes through a pair so that both limits start from their defaults: [-0.5] sets the low one
    // and leaves the high one as it was.
    f32 twist[2] = {d.twist_low, d.twist_high};
    numbers(where, element, "twist_limit", twist, 2);
    d.twist_low = twist[0];
    d.twist_high = twist[1];
    number(element, "swing_limit", d.swing_limit);
    spring(where, element, "twist_spring", d.twist_spring);
    spring(where, element, "swing_spring", d.swing_spring);
    spring(where, element, "joint_spring", d.joint_spring);
  } else if (t == JOINT_REVOLUTE) {
    // The limits are read independently: a lone "limit_high" is still stored, though
    // warn_unread_joint_keys has by then warned that it has no effect.
    RevoluteJointData& d = joint.revolute = RevoluteJointData();
    number(element, "limit_low", d.limit_low);
    number(element, "limit_high", d.limit_high);
    motor(where, element, "motor", d.motor);
    spring(where, element, "spring", d.spring);
  } else if (t == JOINT_DISTANCE) {
    DistanceJointData& d = joint.distance = DistanceJointData();
    number(element, "min_distance", d.min_distance);
    number(element, "max_distance", d.max_distance);
    spring(where, element, "spring", d.spring);
  }
  // Which ends are dynamic is known once the physics properties are: here, that they differ and
  // that one is an actor.
  const bool same = joint.actor_1.id() != 0 && joint.actor_1 == joint.actor_2;
  // One breach is reported at most: the ends are looked at only when the joint's own values keep
  // the rules. An id of 0 stands for the world, so two ends at the world do not count as the same
  // actor.
  const physics_rules::Rule* broken = physics_rules::joint(joint);
  if (!broken)
    broken = physics_rules::joint_ends(joint.actor_1.id() != 0, joint.actor_2.id() != 0, same, true, true);
  where.breach(broken);
}

}  // namespace joint_desc

namespace mover_desc {

// No key stops the reading: what is absent keeps the default of MoverDesc or, for a name, becomes
// the empty name. The rules are checked last, so they see the final mix of given and default
// values, such as a given step with the default height.
void compile(MoverDesc& mover, const DynamicConfigValue& element, const char* source) {
  number(element, "height", mover.height);
  number(element, "radius", mover.radius);
  mover.collision_filter = optional_name(element, "collision_filter");
  number(element, "slope_limit", mover.slope_limit);
  number(element, "step_offset", mover.step_offset);
  mover.on_actor_hit = optional_name(element, "on_actor_hit");
  mover.on_mover_hit = optional_name(element, "on_mover_hit");
  Source(source, "mover").breach(physics_rules::mover(mover));
}

}  // namespace mover_desc

}  // namespace tundra
