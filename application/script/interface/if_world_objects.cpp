// "Camera", "Light", "LineObject", "Viewport" and "Material".
#include <lua.hpp>

#include <cmath>

#include "application/application.h"
#include "application/rendering/render_interface.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "application/world/camera_keys.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "engine/material/material.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/viewport.h"
#include "engine/scene/scene_graph.h"
#include "foundation/math/matrix.h"

namespace tundra {
using namespace world_interface;
namespace {

// Counts of segments, slices and side lines a line object takes.
constexpr lua_Number MAX_LINE_COUNT = 1024;

// ---------------------------------------------------------------------------------------------
// Node functions, shared by cameras and lights

// The node of the object in its unit's graph: a Lua error when the object has none.
template <class T> SceneGraphNodeRef node_of(lua_State* L, T& object) {
  // A null graph, a negative index and an index at or past node_count are all refused, so callers
  // may index the graph's matrix arrays with object.node unchecked. In a graph of 3 nodes, 0 to 2
  // pass and 3 is an error.
  if (!object.graph || object.node < 0 || u32(object.node) >= object.graph->node_count())
    argument_error(L, 1, lua_pushfstring(L, "the %s has no node", script_handles::kind_name(ScriptKind<T>::KIND)));
  return SceneGraphNodeRef{object.node, object.graph};
}

// The node's matrix in the graph's `matrices` (its local or its world matrices).
template <class T, Vector<Matrix4x4> SceneGraph::*matrices> const Matrix4x4& node_matrix(lua_State* L) {
  T& object = object_argument<T>(L, 1);
  // The result refers into the graph's own array, not to a copy, so it must be read or pushed
  // before anything changes the graph.
  return (node_of(L, object).graph->*matrices)[u32(object.node)];
}

// The object of argument 1 and its unit (argument 2), which must be the unit whose graph holds it.
template <class T> Unit& owning_unit(lua_State* L, T& object) {
  Unit* unit = LuaStack(L, 0).get_unit(2);
  // The next check takes an address inside the unit, so this relies on argument_error leaving by a
  // Lua error and not returning.
  if (!unit)
    argument_error(L, 2, "Accessing a deleted unit.");
  // Compares addresses: the object must point at the very graph stored in this unit. An object
  // without a graph fails here too, since the address of a member is not null.
  if (object.graph != &unit->_scene_graph)
    argument_error(L, 2, lua_pushfstring(L, "the %s is not on this unit", script_handles::kind_name(ScriptKind<T>::KIND)));
  return *unit;
}

// The three local setters end here, so none writes a pose without also reporting the unit to its
// world as moving. The unit must have come from owning_unit; with another one, the wrong unit
// would be reported.
template <class T> void set_local(lua_State* L, T& object, Unit& unit, const Matrix4x4& m) {
  node_of(L, object).set_local_pose(m);
  unit._world->set_unit_moving(&unit, 5);
}

// Pushes the stored index as it is. Unlike the pose functions it does not go through node_of, so
// an object without a node gives its index instead of an error.
template <class T> int node(lua_State* L) {
  lua_pushinteger(L, object_argument<T>(L, 1).node);
  return 1;
}

template <class T, Vector<Matrix4x4> SceneGraph::*matrices> int position(lua_State* L) {
  // Matrices hold the translation in their last row, elements 12 to 14; the rows before it hold
  // the axes.
  const Matrix4x4& m = node_matrix<T, matrices>(L);
  LuaStack(L, 0).push_vector3(Vector3{m.v[12], m.v[13], m.v[14]});
  return 1;
}

template <class T, Vector<Matrix4x4> SceneGraph::*matrices> int rotation(lua_State* L) {
  Quaternion q;
  // The quaternion is worked out from the matrix at each call. What set_local_rotation was given
  // may therefore come back with another sign or length, as q and -q make the same matrix.
  quaternion_from_matrix(q, node_matrix<T, matrices>(L));
  LuaStack(L, 0).push_quaternion(q);
  return 1;
}

template <class T, Vector<Matrix4x4> SceneGraph::*matrices> int pose(lua_State* L) {
  LuaStack(L, 0).push_matrix4x4(node_matrix<T, matrices>(L));
  return 1;
}

template <class T> int set_local_position(lua_State* L) {
  T& object = object_argument<T>(L, 1);
  Unit& unit = owning_unit(L, object);
  const Vector3 p = finite_vector3(L, 3);
  // A copy, of which only the last row is replaced, so the rotation and any scale of the node stay
  // as they were. The new position has been checked by now, and a bad one leaves the node
  // untouched.
  Matrix4x4 m = node_of(L, object).graph->local[u32(object.node)];
  m.v[12] = p.x;
  m.v[13] = p.y;
  m.v[14] = p.z;
  set_local(L, object, unit, m);
  return 0;
}

template <class T> int set_local_rotation(lua_State* L) {
  T& object = object_argument<T>(L, 1);
  Unit& unit = owning_unit(L, object);
  const Quaternion q = finite_quaternion(L, 3);
  const Matrix4x4& old = node_of(L, object).graph->local[u32(object.node)];
  // Only the old position is kept. The axes are rebuilt from q, so a scale given earlier through
  // set_local_pose is gone afterwards. q needs no unit length: for a length of 2, pose_of uses the
  // factor 2 / 4 = 0.5 and gets the same rotation as for length 1.
  set_local(L, object, unit, pose_of(q, Vector3{old.v[12], old.v[13], old.v[14]}));
  return 0;
}

template <class T> int set_local_pose(lua_State* L) {
  T& object = object_argument<T>(L, 1);
  Unit& unit = owning_unit(L, object);
  // The matrix is read and checked before set_local is entered, so a refused one changes nothing.
  // Beyond being finite it need not be a pure rotation and position; scale is taken as given.
  set_local(L, object, unit, finite_matrix4x4(L, 3));
  return 0;
}

template <class T> void register_node_functions(LuaEnvironment& env, const char* module) {
  // Not static like the other tables, because its rows hold the module parameter. It ends with
  // this call, so register_functions must not keep a pointer to it.
  const ScriptFunction functions[] = {
      {module, "node", node<T>},
      {module, "local_position", position<T, &SceneGraph::local>},
      {module, "set_local_position", set_local_position<T>},
      {module, "local_rotation", rotation<T, &SceneGraph::local>},
      {module, "set_local_rotation", set_local_rotation<T>},
      {module, "local_pose", pose<T, &SceneGraph::local>},
      {module, "set_local_pose", set_local_pose<T>},
      {module, "world_position", position<T, &SceneGraph::world>},
      {module, "world_rotation", rotation<T, &SceneGraph::world>},
      {module, "world_pose", pose<T, &SceneGraph::world>},
  };
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

// A number of a camera's or a light's values, and the setter that changes it.
template <class T, auto field> int number_value(lua_State* L) {
  lua_pushnumber(L, object_argument<T>(L, 1).values.*field);
  return 1;
}

// A distance: finite and 0 or more.
template <class T, auto set> int set_distance_value(lua_State* L) {
  // The handle is resolved before the number is read, so with both wrong the error names argument
  // 1. The setter runs only once both are good.
  T& object = object_argument<T>(L, 1);
  (object.*set)(non_negative_number(L, 2));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Camera

constexpr char NEAR_RANGE[] = "near_range";
constexpr char FAR_RANGE[] = "far_range";
constexpr char VERTICAL_FOV[] = "vertical_fov";

// A camera value in the range a unit source's camera takes for the key.
template <auto set, const char* key> int set_camera_value(lua_State* L) {
  Camera& camera = object_argument<Camera>(L, 1);
  const f32 value = finite_number(L, 2);
  // The same string finds the allowed range and names the value in the error. It is a template
  // argument, which a string literal cannot be, hence the named arrays above.
  const key_table::Key& k = camera_keys::key(key);
  if (!key_table::number_fits(k, value)) {
    // The buffer may live on the stack because lua_pushfstring copies the text into a Lua string
    // before the error is raised.
    char wanted[128];
    key_table::wanted(k, wanted, sizeof wanted);
    argument_error(L, 2, lua_pushfstring(L, "the %s %f is not %s", key, lua_Number(value), wanted));
  }
  (camera.*set)(value);
  return 0;
}

// The screen point (x, depth, y) in the world: x from the left and y from the bottom of the back
// buffer, both offsets from its centre scaled by its height.
int camera_screen_to_world(lua_State* L) {
  // Example: with a 1920 by 1080 back buffer and a vertical field of view of 90 degrees, t is 1.
  // The point (1920, 10, 540) gives a = 10 * (3840 - 1920) / 1080, about 17.8, d = 10 and c = 0:
  // ten units ahead, at the right edge, halfway up.
  Camera& camera = object_argument<Camera>(L, 1);
  const Vector3 p = finite_vector3(L, 2);
  i32 width = 0, height = 0;
  app_of(L).render_interface()->back_buffer_size(width, height);
  // Both offsets below are divided by the height, so 0 would put infinities or NaNs into the
  // result.
  if (height <= 0)
    luaL_error(L, "screen_to_world: the back buffer has no height");
  // Half the height of the view at depth 1. At y equal to the back buffer height, c becomes d * t,
  // the top edge of the view at that depth.
  const f32 t = std::tan(camera.values.vertical_fov / 2);
  // The depth is measured along the camera's viewing axis, not along the ray through the point, so
  // points of equal depth lie on a plane facing the camera.
  const f32 d = p.y;
  // Divided by the height and not the width, so a pixel covers the same distance across as up, and
  // the horizontal field of view follows from the shape of the back buffer.
  const f32 a = d * t * (2 * p.x - f32(width)) / f32(height);
  const f32 c = d * t * (2 * p.z - f32(height)) / f32(height);
  // For a camera without a node this is the identity, so the result is then relative to the
  // camera, where world_pose would raise an error.
  const Matrix4x4 m = camera_world_pose(camera);
  Vector3 out;
  // Sums the matrix rows: a along the first (right), d along the second (forward), c along the
  // third (up), plus the camera's position from the last row.
  for (int i = 0; i < 3; ++i)
    (&out.x)[i] = a * m.v[i] + d * m.v[4 + i] + c * m.v[8 + i] + m.v[12 + i];
  LuaStack(L, 0).push_vector3(out);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Light

int light_color(lua_State* L) {
  LuaStack(L, 0).push_vector3(object_argument<Light>(L, 1).values.color);
  return 1;
}

int light_set_color(lua_State* L) {
  Light& light = object_argument<Light>(L, 1);
  // A light's colour is a Vector3, not the Color quaternion the line functions take. Only
  // finiteness is checked here, so components above 1 or below 0 are passed on.
  light.set_color(finite_vector3(L, 2));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// LineObject

// A count argument: the default when absent, else a whole number from 1 to MAX_LINE_COUNT.
i32 count_argument(lua_State* L, int index, i32 default_value) {
  // An explicit nil counts as absent, so a script can skip one count and still give a later one.
  if (lua_isnoneornil(L, index))
    return default_value;
  const lua_Number n = check_number(L, index);
  // The range test is written as a negation so that a NaN, which fails both comparisons, is
  // refused too. 20 passes; 0, 1025 and 2.5 do not.
  if (!(n >= 1 && n <= MAX_LINE_COUNT) || n != std::floor(n))
    argument_error(L, index, lua_pushfstring(L, "count must be a whole number from 1 to %d", int(MAX_LINE_COUNT)));
  // The cast is exact, as the value is known to be whole and at most MAX_LINE_COUNT.
  return i32(n);
}

// Runs add, which adds lines to the object for the function of that name; when the line objects
// could not take them all, none is added and the call is a Lua error naming the function.
template <class F> void add_lines(lua_State* L, LineObject& object, const char* function, F add) {
  // The mark to return to. If an object of 10 lines has room for only 15 of a circle's 20, it goes
  // back to 10, so a shape is added whole or not at all.
  const u32 before = object.lines.size();
  // A refusal the engine's own lines met before is not this call's.
  object.cut_back(before);
  add();
  if (!object.refused())
    return;
  // Must come before the error, since luaL_error does not return and the partial shape would stay
  // in the object.
  object.cut_back(before);
  luaL_error(L, "LineObject.%s: the line objects hold %d lines, as many as they may together (lines stay until "
                "LineObject.reset)", function, int(LineObject::MAX_LINES));
}

int line_dispatch(lua_State* L) {
  World& world = world_argument(L, 1);
  LineObject& object = object_argument<LineObject>(L, 2);
  // A line object handle does not tell which world it belongs to, so the object is looked for
  // among those of this world's manager and then compared with the two line objects the world
  // hands out itself.
  if (!world.line_object_manager().owns(&object) && &object != &world.debug_lines() &&
      &object != &world.particle_lines())
    argument_error(L, 2, "the line object is not one of this world's");
  world.dispatch_line_object(object);
  return 0;
}

int line_reset(lua_State* L) {
  // The only function here that empties a line object for scripts; until it is called, the add
  // functions keep appending to the lines already there.
  object_argument<LineObject>(L, 1).reset();
  return 0;
}

int line_add_line(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  const Vector3 from = finite_vector3(L, 3), to = finite_vector3(L, 4);
  // As in the other add functions, every argument is read before add_lines starts, so an argument
  // error leaves the object unchanged.
  add_lines(L, object, "add_line", [&] { object.add_line(color, from, to); });
  return 0;
}

int line_add_circle(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  const Vector3 center = finite_vector3(L, 3);
  const f32 radius = non_negative_number(L, 4);
  const Vector3 normal = finite_vector3(L, 5);
  const i32 segments = count_argument(L, 6, 20);
  add_lines(L, object, "add_circle", [&] { object.add_circle(color, center, radius, normal, segments); });
  return 0;
}

int line_add_sphere(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  const Vector3 center = finite_vector3(L, 3);
  const f32 radius = non_negative_number(L, 4);
  const i32 segments = count_argument(L, 5, 20), slices = count_argument(L, 6, 2);
  // lua_gettop counts explicit nils, so a call with a seventh argument of whatever kind adds
  // nothing and raises no error. The first six are still checked.
  if (lua_gettop(L) <= 6)
    add_lines(L, object, "add_sphere", [&] { object.add_sphere(color, center, radius, segments, slices); });
  return 0;
}

int line_add_half_sphere(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  const Vector3 center = finite_vector3(L, 3);
  const f32 radius = non_negative_number(L, 4);
  const Vector3 normal = finite_vector3(L, 5);
  const i32 segments = count_argument(L, 6, 20), slices = count_argument(L, 7, 2);
  // The normal moves the counts one place on from add_sphere, so here it is an eighth argument
  // that makes the call add nothing.
  if (lua_gettop(L) <= 7)
    add_lines(L, object, "add_half_sphere", [&] { object.add_half_sphere(color, center, radius, normal, segments, slices); });
  return 0;
}

int line_add_box(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  // The pose is only checked to be finite, so one with scale in it is handed to add_box as it
  // stands.
  const Matrix4x4 pose = finite_matrix4x4(L, 3);
  const Vector3 half_extents = finite_vector3(L, 4);
  add_lines(L, object, "add_box", [&] { object.add_box(color, pose, half_extents); });
  return 0;
}

int line_add_capsule(lua_State* L) {
  LineObject& object = object_argument<LineObject>(L, 1);
  const u32 color = color_argument(L, 2);
  const Vector3 from = finite_vector3(L, 3), to = finite_vector3(L, 4);
  const f32 radius = non_negative_number(L, 5);
  const i32 segments = count_argument(L, 6, 20);
  // Checked like the other counts but not passed on: add_capsule takes only the segments and the
  // side lines. A 0 or a 2.5 here is still an error.
  count_argument(L, 7, 4);
  const i32 side_lines = count_argument(L, 8, 10);
  if (lua_gettop(L) <= 8)
    add_lines(L, object, "add_capsule", [&] { object.add_capsule(color, from, to, radius, segments, side_lines); });
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Viewport and Material

int viewport_material(lua_State* L) {
  Viewport& viewport = object_argument<Viewport>(L, 1);
  const IdString32 name = LuaStack(L, 0).get_id_string32(2);
  // The lookup is by the hashed name, while the error below quotes the script's own string, as the
  // hash would tell its reader nothing.
  auto* entry = viewport.materials.find(name);
  if (entry == viewport.materials.end())
    argument_error(L, 2, lua_pushfstring(L, "the viewport has no material '%s'", lua_tostring(L, 2)));
  // Pushes the address of the viewport's own entry, not a copy, so the Material setters called on
  // it change the material this viewport holds.
  LuaStack(L, 0).push_pointer(&entry->value);
  return 1;
}

int material_set_scalar(lua_State* L) {
  Material& material = object_argument<Material>(L, 1);
  const IdString32 name = LuaStack(L, 0).get_id_string32(2);
  material.set_scalar(name, number_argument(L, 3));
  return 0;
}

int material_set_vector2(lua_State* L) {
  Material& material = object_argument<Material>(L, 1);
  const IdString32 name = LuaStack(L, 0).get_id_string32(2);
  // The two values arrive in a Vector3, whose z is ignored.
  const Vector3 v = vector3_argument(L, 3);
  material.set_vector2(name, v.x, v.y);
  return 0;
}

int material_set_vector3(lua_State* L) {
  Material& material = object_argument<Material>(L, 1);
  const IdString32 name = LuaStack(L, 0).get_id_string32(2);
  const Vector3 v = vector3_argument(L, 3);
  material.set_vector3(name, v.x, v.y, v.z);
  return 0;
}

}  // namespace

// The Application is not needed at registration: screen_to_world gets it through app_of when it is
// called.
void register_camera(LuaEnvironment& env, Application&) {
  register_node_functions<Camera>(env, "Camera");
  static const ScriptFunction functions[] = {
      {"Camera", "near_range", number_value<Camera, &CameraValues::near_range>},
      {"Camera", "set_near_range", set_camera_value<&Camera::set_near_range, NEAR_RANGE>},
      {"Camera", "far_range", number_value<Camera, &CameraValues::far_range>},
      {"Camera", "set_far_range", set_camera_value<&Camera::set_far_range, FAR_RANGE>},
      {"Camera", "vertical_fov", number_value<Camera, &CameraValues::vertical_fov>},
      {"Camera", "set_vertical_fov", set_camera_value<&Camera::set_vertical_fov, VERTICAL_FOV>},
      {"Camera", "screen_to_world", camera_screen_to_world},
  };
  // The count is taken from the table, so a row added above is registered without another change.
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

void register_light(LuaEnvironment& env) {
  // Adds the same node functions cameras have, under "Light". The falloff distances below take any
  // finite number from 0 up, where camera values are held to a range for each key.
  register_node_functions<Light>(env, "Light");
  static const ScriptFunction functions[] = {
      {"Light", "falloff_start", number_value<Light, &LightValues::falloff_start>},
      {"Light", "set_falloff_start", set_distance_value<Light, &Light::set_falloff_start>},
      {"Light", "falloff_end", number_value<Light, &LightValues::falloff_end>},
      {"Light", "set_falloff_end", set_distance_value<Light, &Light::set_falloff_end>},
      {"Light", "color", light_color},
      {"Light", "set_color", light_set_color},
  };
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

// dispatch takes the world first and the line object second; the other functions take the line
// object as argument 1.
void register_line_object(LuaEnvironment& env) {
  static const ScriptFunction functions[] = {
      {"LineObject", "dispatch", line_dispatch},
      {"LineObject", "reset", line_reset},
      {"LineObject", "add_line", line_add_line},
      {"LineObject", "add_circle", line_add_circle},
      {"LineObject", "add_sphere", line_add_sphere},
      {"LineObject", "add_half_sphere", line_add_half_sphere},
      {"LineObject", "add_box", line_add_box},
      {"LineObject", "add_capsule", line_add_capsule},
  };
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

void register_viewport(LuaEnvironment& env) {
  static const ScriptFunction functions[] = {{"Viewport", "material", viewport_material}};
  // The count is written out here, so it must grow with the table or a second row would not be
  // registered.
  register_functions(env, functions, 1);
}

// The setters share one argument order, material, name, value, and work on materials such as
// Viewport.material returns.
void register_material(LuaEnvironment& env) {
  static const ScriptFunction functions[] = {
      {"Material", "set_scalar", material_set_scalar},
      {"Material", "set_vector2", material_set_vector2},
      {"Material", "set_vector3", material_set_vector3},
  };
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

}  // namespace tundra
