#include "application/script/interface/if_world_unit.h"

#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "application/script/interface/if_math.h"
#include "application/script/lua_environment.h"
#include "application/script/script_events.h"
#include "application/world/unit.h"
#include "application/world/unit_checks.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/animation/animation_blender.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/animation/interleaved_animation.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "engine/physics/physics_world.h"
#include "engine/renderer/camera.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/log.h"
#include "foundation/math/matrix.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/utility/murmur_hash.h"
#include "platform/physics/actor.h"
#include "platform/physics/joint.h"
#include "platform/physics/scene.h"

namespace tundra {

void UnitMoves::record(UnitReference unit, u32 frames) {
  // Scripts set several nodes of one unit in a row: one entry serves them all.
  if (!_moves.empty() && _moves.back().unit == unit) {
    _moves.back().frames = frames;
    return;
  }
  _moves.push_back(Move{unit, frames});
}

void UnitMoves::hand_over() {
  for (const Move& m : _moves) {
    if (Unit* unit = UnitReference::resolve(m.unit))
      unit->_world->set_unit_moving(unit, m.frames);
  }
  _moves.clear();
  hand_over_carries();
}

namespace {

// Frames a unit whose node a script set stays in its world's update list.
constexpr u32 NODE_SET_MOVING_FRAMES = 5;

// The moves list of a job environment's functions (their upvalue); null in the main environment.
UnitMoves* job_moves(lua_State* L) { return static_cast<UnitMoves*>(lua_touserdata(L, lua_upvalueindex(1))); }

Unit& unit_argument(lua_State* L) {
  Unit* unit = LuaStack(L, 0).get_unit(1);
  if (!unit)
    luaL_error(L, "Accessing a deleted unit.");
  return *unit;
}

// The index of a node of the unit's graph at the argument.
u32 node_argument(lua_State* L, const Unit& unit, int arg) {
  const lua_Number n = check_number(L, arg);
  const u32 count = unit._scene_graph.node_count();
  if (!(n >= 0 && n < lua_Number(count)))
    argument_error(L, arg, lua_pushfstring(L, "node index %s out of range (%d nodes)", lua_tostring(L, arg), int(count)));
  return u32(n);
}

bool finite(const f32* values, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      return false;
  return true;
}

const Vector3& finite_vector3(lua_State* L, int arg) {
  const Vector3& v = LuaStack(L, 0).get_vector3(arg);
  if (!finite(&v.x, 3))
    argument_error(L, arg, "finite Vector3 expected");
  return v;
}

f32 finite_number(lua_State* L, int arg, lua_Number fallback) {
  const lua_Number n = opt_number(L, arg, fallback);
  if (!std::isfinite(f32(n)))
    argument_error(L, arg, "finite number expected");
  return f32(n);
}

// A time, a duration or a speed factor: finite and 0 or more, `fallback` when absent.
f32 non_negative_number(lua_State* L, int arg, lua_Number fallback) {
  const f32 n = finite_number(L, arg, fallback);
  if (n < 0.0f)
    argument_error(L, arg, "non-negative number expected");
  return n;
}

// A count at the argument: an integer in [0, 2^31), `fallback` when absent.
u32 count_argument(lua_State* L, int arg, lua_Number fallback, const char* what) {
  const lua_Number n = opt_number(L, arg, fallback);
  if (!(n >= 0 && n < 2147483648.0))
    argument_error(L, arg, lua_pushfstring(L, "%s from 0 to 2^31 - 1 expected", what));
  return u32(n);
}

Vector3 translation_of(const Matrix4x4& m) { return {m.v[12], m.v[13], m.v[14]}; }

Quaternion rotation_of(const Matrix4x4& m) {
  Quaternion q;
  quaternion_from_matrix(q, m);
  return q;
}

// Actors and movers as scripts hold them: their handles, which the Actor and Mover modules take;
// joints: light userdata of the object. A part the unit lacks is a null light userdata, not nil.
template <class T> void push_part(lua_State* L, T* part) {
  if (part)
    LuaStack(L, 0).push_pointer(part);
  else
    lua_pushlightuserdata(L, nullptr);
}
void push_actor(lua_State* L, Actor* actor) { push_part(L, actor); }
void push_mover(lua_State* L, Mover* mover) { push_part(L, mover); }
void push_joint(lua_State* L, Joint* joint) { lua_pushlightuserdata(L, joint); }
// A live actor's handle; a destroyed one raises "Accessing a destroyed Actor.".
Actor* actor_argument(lua_State* L, int arg) { return LuaStack(L, 0).get_pointer<Actor>(arg); }

// ---------------------------------------------------------------------------------------------
// Nodes

// The unit's bodies a node carries: its dynamic actors that are not kinematic, on the node or
// below it. (Kinematic actors follow their nodes at every update; static ones stay.)
template <class F> void for_each_body_below(Unit& unit, u32 node, F f) {
  const SceneGraph& graph = unit._scene_graph;
  for (Actor* a : unit._actors) {
    if (a && a->node.graph == &graph && a->actor->is_dynamic() && !a->actor->is_kinematic() &&
        graph.is_below(u32(a->node.index), node))
      f(*a);
  }
}

// Where a body goes with its node: the node's pose from the locals, its rotation without scale.
Matrix4x4 body_pose(const SceneGraph& graph, const Actor& a) {
  const Matrix4x4 node = graph.pose_from_locals(u32(a.node.index));
  Matrix4x4 pose = rotation_matrix(rotation_of(node));
  pose.v[12] = node.v[12];
  pose.v[13] = node.v[13];
  pose.v[14] = node.v[14];
  return pose;
}

bool within_simulation(const Matrix4x4& pose) {
  for (u32 i = 12; i < 15; ++i)
    if (!(std::fabs(pose.v[i]) <= physics::Scene::RANGE))
      return false;
  return true;
}

bool same(const Matrix4x4& a, const Matrix4x4& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The bodies the node carries go where the node now puts them.
void carry_bodies(Unit& unit, u32 node) {
  for_each_body_below(unit, node, [&](Actor& a) { a.actor->set_global_pose(body_pose(unit._scene_graph, a)); });
}

}  // namespace

void UnitMoves::carry(UnitReference unit, u32 node, const Matrix4x4& before) {
  for (const Carry& c : _carries)
    if (c.unit == unit && c.node == node)
      return;
  _carries.push_back(Carry{unit, node, before});
}

void UnitMoves::hand_over_carries() {
  for (const Carry& c : _carries) {
    Unit* unit = UnitReference::resolve(c.unit);
    if (unit && !same(unit->_scene_graph.pose_from_locals(c.node), c.before))
      carry_bodies(*unit, c.node);
  }
  _carries.clear();
}

namespace {

// The node's local matrix becomes m: the node is marked for the next scene-graph update, and
// the unit stays in its world's update list for a few frames (in a job, once the run is over).
// The dynamic bodies on the node and below it are put where the node takes them (in a job, once
// the run is over); a place beyond what the simulation holds is refused, and nothing changes.
void set_local(lua_State* L, Unit& unit, u32 node, const Matrix4x4& m, int arg) {
  Matrix4x4 before{};
  SceneGraph& graph = unit._scene_graph;
  bool carries = false;
  for_each_body_below(unit, node, [&](Actor&) { carries = true; });
  if (!carries) {
    graph.local[node] = m;
  } else {
    const Matrix4x4 old_local = graph.local[node];
    before = graph.pose_from_locals(node);
    graph.local[node] = m;
    const Actor* outside = nullptr;
    for_each_body_below(unit, node, [&](Actor& a) {
      if (!outside && !within_simulation(body_pose(graph, a)))
        outside = &a;
    });
    if (outside) {
      graph.local[node] = old_local;
      argument_error(L, arg, lua_pushfstring(L, "a place that keeps the actor %s within %f m of the origin along each "
                                               "axis expected", outside->name.report_name(),
                                            lua_Number(physics::Scene::RANGE)));
    }
  }
  // The script's pose wins over one the physics gave the node since the last update.
  graph.world_set[node / 8] &= u8(~(1u << (node % 8)));
  graph.mark_dirty(node);
  if (UnitMoves* moves = job_moves(L)) {
    moves->record(unit._reference, NODE_SET_MOVING_FRAMES);
    if (carries)
      moves->carry(unit._reference, node, before);
  } else {
    unit._world->set_unit_moving(&unit, NODE_SET_MOVING_FRAMES);
    if (carries && !same(graph.pose_from_locals(node), before))
      carry_bodies(unit, node);
  }
}

// The local or world matrix of the unit's node at argument 2.
const Matrix4x4& node_matrix(lua_State* L, Vector<Matrix4x4> SceneGraph::*matrices) {
  Unit& unit = unit_argument(L);
  return (unit._scene_graph.*matrices)[node_argument(L, unit, 2)];
}

int unit_node(lua_State* L) {
  Unit& unit = unit_argument(L);
  const i32 node = unit._scene_graph.find(LuaStack(L, 0).get_id_string32(2));
  if (node == SceneGraph::NOT_FOUND)
    luaL_error(L, "Node not found %s", lua_tostring(L, 2));
  lua_pushnumber(L, node);
  return 1;
}

int unit_local_position(lua_State* L) { return push(L, translation_of(node_matrix(L, &SceneGraph::local))); }

int unit_set_local_position(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 node = node_argument(L, unit, 2);
  const Vector3& p = finite_vector3(L, 3);
  Matrix4x4 m = unit._scene_graph.local[node];
  m.v[12] = p.x;
  m.v[13] = p.y;
  m.v[14] = p.z;
  set_local(L, unit, node, m, 3);
  return 0;
}

int unit_local_rotation(lua_State* L) { return push(L, rotation_of(node_matrix(L, &SceneGraph::local))); }

int unit_set_local_rotation(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 node = node_argument(L, unit, 2);
  const Quaternion& q = LuaStack(L, 0).get_quaternion(3);
  if (!finite(&q.x, 4))
    argument_error(L, 3, "finite Quaternion expected");
  Matrix4x4 m = rotation_matrix(q);
  const Matrix4x4& old = unit._scene_graph.local[node];
  m.v[12] = old.v[12];
  m.v[13] = old.v[13];
  m.v[14] = old.v[14];
  set_local(L, unit, node, m, 3);
  return 0;
}

int unit_local_pose(lua_State* L) { return push(L, node_matrix(L, &SceneGraph::local)); }

int unit_set_local_pose(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 node = node_argument(L, unit, 2);
  const Matrix4x4 m = LuaStack(L, 0).get_matrix4x4(3);
  if (!finite(m.v, 16))
    argument_error(L, 3, "finite Matrix4x4 expected");
  set_local(L, unit, node, m, 3);
  return 0;
}

int unit_world_position(lua_State* L) { return push(L, translation_of(node_matrix(L, &SceneGraph::world))); }

int unit_world_rotation(lua_State* L) { return push(L, rotation_of(node_matrix(L, &SceneGraph::world))); }

int unit_world_pose(lua_State* L) { return push(L, node_matrix(L, &SceneGraph::world)); }

int unit_set_moving(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 frames = count_argument(L, 2, 1, "frame count");
  if (UnitMoves* moves = job_moves(L))
    moves->record(unit._reference, frames);
  else
    unit._world->set_unit_moving(&unit, frames);
  return 0;
}

int unit_draw_tree(lua_State* L) {
  Unit& unit = unit_argument(L);
  unit._scene_graph.draw_tree(unit._world->debug_lines());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Parts

// The name at argument 2 looked up by `find`; -1 raises `missing` with the name.
template <class Find> u32 part_index(lua_State* L, const Unit& unit, Find find, const char* missing) {
  const i32 i = find(unit, LuaStack(L, 0).get_id_string32(2));
  if (i < 0)
    luaL_error(L, missing, lua_tostring(L, 2));
  return u32(i);
}

u32 actor_index(lua_State* L, const Unit& unit) {
  return part_index(L, unit, [](const Unit& u, IdString32 n) { return u.find_actor(n); }, "Actor %s not found in unit");
}
u32 joint_index(lua_State* L, const Unit& unit) {
  return part_index(L, unit, [](const Unit& u, IdString32 n) { return u.find_joint(n); }, "Joint %s not found in unit");
}

int unit_camera(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 i = part_index(L, unit, [](const Unit& u, IdString32 n) { return u.find_camera(n); },
                           "Camera %s not found in unit");
  LuaStack(L, 0).push_pointer(unit._cameras[i]);
  return 1;
}

int unit_light(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 i = part_index(L, unit, [](const Unit& u, IdString32 n) { return u.find_light(n); },
                           "Light %s not found in unit");
  LuaStack(L, 0).push_pointer(unit._lights[i]);
  return 1;
}

int unit_actor(lua_State* L) {
  Unit& unit = unit_argument(L);
  push_actor(L, unit._actors[actor_index(L, unit)]);
  return 1;
}

int unit_mover(lua_State* L) {
  push_mover(L, unit_argument(L)._mover);
  return 1;
}

int unit_create_actor(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 index = actor_index(L, unit);
  // The physics properties may have been reloaded since the unit was built.
  char reason[256];
  if (!unit._actors[index] &&
      !actor_buildable(*unit._resource->actors[index], physics_properties::current(), reason, sizeof reason))
    argument_error(L, 2, reason);
  push_actor(L, unit.create_actor(index));
  return 1;
}

// The unit's joints that hold the actor go with it, each named in a warning: a joint without
// its end would hold nothing. Unit.create_joint makes them again once the actor is back.
int unit_destroy_actor(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 i = actor_index(L, unit);
  if (Actor* actor = unit._actors[i]) {
    for (u32 j = 0; j < unit._joints.size(); ++j) {
      const Joint* joint = unit._joints[j];
      if (!joint || (joint->ends[0] != actor && joint->ends[1] != actor))
        continue;
      log_warning("Lua", "Unit.destroy_actor: the joint %s of the unit %s held the actor %s and is destroyed with "
                         "it; Unit.create_joint makes it again",
                  joint->name.report_name(), unit.name(), actor->name.report_name());
      unit.destroy_joint(j);
    }
  }
  unit.destroy_actor(i);
  return 0;
}

// The unit's actor that a joint description names, null for no name; a name the unit has no
// made actor of raises (the joint would otherwise hang from the world).
Actor* joint_end(lua_State* L, const Unit& unit, IdString32 name) {
  if (name.id() == 0)
    return nullptr;
  const i32 i = unit.find_actor(name);
  if (i < 0 || !unit._actors[u32(i)])
    luaL_error(L, "Joint %s names the actor %s, which the unit %s", lua_tostring(L, 2),
               name.name_text(),
               i < 0 ? "lacks" : "has not created");
  return unit._actors[u32(i)];
}

// A joint the physics world cannot make between the two ends is refused, naming the joint, what
// it breaks and the range; `argument` is the one the error points at.
void check_joint(lua_State* L, const Unit& unit, const JointDesc& desc, Actor* a, Actor* b, int argument) {
  if (const physics_rules::Rule* broken = unit._world->physics_world()->joint_breach(desc, a, b))
    argument_error(L, argument, lua_pushfstring(L, "joint '%s': \"%s\" must be %s", lua_tostring(L, 2), broken->key,
                                               broken->range));
}

int unit_create_joint(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 i = joint_index(L, unit);
  const JointDesc& desc = unit._resource->joints[i];
  Actor* a = joint_end(L, unit, desc.actor_1);
  Actor* b = joint_end(L, unit, desc.actor_2);
  // The physics properties may have been reloaded since the unit was built: an end may be static
  // now. A joint the unit holds already (not broken) is answered as it is.
  Joint* held = unit._joints[i];
  if (!held || (held->joint && held->joint->is_broken()))
    check_joint(L, unit, desc, a, b, 2);
  push_joint(L, unit.create_joint(i));
  return 1;
}

int unit_destroy_joint(lua_State* L) {
  Unit& unit = unit_argument(L);
  unit.destroy_joint(joint_index(L, unit));
  return 0;
}

int unit_create_custom_joint(lua_State* L) {
  Unit& unit = unit_argument(L);
  const i32 i = unit.find_joint(LuaStack(L, 0).get_id_string32(2));
  if (i < 0)
    luaL_error(L, "Joint not found in unit %s", lua_tostring(L, 2));
  JointDesc desc = unit._resource->joints[u32(i)];
  Actor* ends[2] = {nullptr, nullptr};
  bool given[2] = {false, false};
  const int top = lua_gettop(L);
  for (int k = 3; k <= top; k += 2) {
    const char* key = check_string(L, k);
    if (strcmp(key, "actor_1") == 0 || strcmp(key, "actor_2") == 0) {
      const u32 e = key[6] - '1';
      Actor* actor = actor_argument(L, k + 1);
      if (!unit._world->physics_world()->has(actor))
        argument_error(L, k + 1, "the actor belongs to another world");
      ends[e] = actor;
      given[e] = true;
    } else if (strcmp(key, "anchor_1") == 0) {
      desc.anchor_1 = finite_vector3(L, k + 1);
    } else if (strcmp(key, "anchor_2") == 0) {
      desc.anchor_2 = finite_vector3(L, k + 1);
    } else if (strcmp(key, "global_anchor") == 0) {
      desc.global_anchor = finite_vector3(L, k + 1);
      desc.flags |= JointDesc::USE_GLOBAL_ANCHOR;
    } else if (strcmp(key, "global_axis") == 0) {
      const Vector3& axis = finite_vector3(L, k + 1);
      if (!physics_rules::normalisable(axis))
        argument_error(L, k + 1, lua_pushfstring(L, "joint '%s': the global axis must be %s", lua_tostring(L, 2),
                                                 physics_rules::AXIS_RANGE));
      desc.global_axis = axis;
      desc.flags |= JointDesc::USE_GLOBAL_AXIS;
    }
  }
  const IdString32 names[2] = {desc.actor_1, desc.actor_2};
  for (u32 e = 0; e < 2; ++e) {
    if (!given[e])
      ends[e] = joint_end(L, unit, names[e]);
  }
  // The error points at the last end given, or at the joint's name.
  int at = 2;
  for (int k = 3; k <= top; k += 2) {
    const char* key = lua_tostring(L, k);
    if (strcmp(key, "actor_1") == 0 || strcmp(key, "actor_2") == 0)
      at = k + 1;
  }
  check_joint(L, unit, desc, ends[0], ends[1], at);
  push_joint(L, unit._world->physics_world()->create_joint(desc, ends[0], ends[1]));
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Animation, visibility, names

AnimationBlender& blender_of(lua_State* L, Unit& unit) {
  if (!unit._blender)
    luaL_error(L, "Unit has no animation blender");
  return *unit._blender;
}

int unit_crossfade_animation(lua_State* L) {
  Unit& unit = unit_argument(L);
  const IdString64 name = LuaStack(L, 0).get_id_string64(2);
  const u32 layer = count_argument(L, 3, 0, "layer");
  const f32 blend_time = non_negative_number(L, 4, 0);
  const bool loop = lua_isnoneornil(L, 5) ? true : LuaStack(L, 0).get_bool(5);
  ResourceManager& resources = *unit._world->resource_manager();
  const IdString64 type("animation");
  if (!resources.can_get(type, name))
    argument_error(L, 2, lua_pushfstring(L, "animation '%s' is not loaded", lua_tostring(L, 2)));
  const void* animation = resources.get(type, name);
  AnimationBlender& blender = blender_of(L, unit);
  // Poses of another size would be blended into the unit's bones.
  f32 length;
  u32 tracks;
  interleaved_animation::read_header(animation, length, tracks);
  if (tracks != blender.bone_count())
    argument_error(L, 2, lua_pushfstring(L, "animation '%s' has %d tracks, the unit's animation blender %d bones",
                                        lua_tostring(L, 2), int(tracks), int(blender.bone_count())));
  lua_pushnumber(L, blender.crossfade(animation, layer, blend_time, loop));
  return 1;
}

// set_time or set_speed of the crossfade id at argument 2 with the number at argument 3.
template <void (AnimationBlender::*set)(u32, f32)> int unit_crossfade_animation_set(lua_State* L) {
  Unit& unit = unit_argument(L);
  const u32 id = count_argument(L, 2, -1, "crossfade id");
  const f32 value = non_negative_number(L, 3, NAN);
  (blender_of(L, unit).*set)(id, value);
  return 0;
}

int unit_is_crossfading_animation(lua_State* L) {
  lua_pushboolean(L, blender_of(L, unit_argument(L)).is_crossfading());
  return 1;
}

int unit_animation_event(lua_State* L) {
  Unit& unit = unit_argument(L);
  const IdString32 event = LuaStack(L, 0).get_id_string32(2);
  if (!unit._state_machine)
    luaL_error(L, "Unit has no animation state machine");
  // An event no transition waits for would change nothing, whatever state the machine is in.
  char events[512];
  if (!unit._state_machine->has_event(event, events, sizeof events))
    luaL_error(L, "Unit.animation_event: the state machine %s of the unit has no transition on the event \"%s\"; %s%s",
               unit._resource->animation_state_machine.c_str(), lua_tostring(L, 2),
               events[0] ? "its transitions' events are " : "it has no transitions", events);
  unit._state_machine->event(event);
  return 0;
}

int unit_animation_root_mode(lua_State* L) {
  const char* name = AnimationBlender::root_mode_name(blender_of(L, unit_argument(L)).root_mode());
  if (!name)
    luaL_error(L, "Unknown animation root mode.");
  lua_pushstring(L, name);
  return 1;
}

int unit_set_animation_root_mode(lua_State* L) {
  Unit& unit = unit_argument(L);
  const char* text = check_string(L, 2);
  AnimationBlender& blender = blender_of(L, unit);
  AnimationBlender::RootMode mode;
  if (!AnimationBlender::root_mode_of(text, mode))
    luaL_error(L, "Unknown animation root mode");
  blender.set_root_mode(mode);
  return 0;
}

int unit_animation_wanted_root_pose(lua_State* L) {
  Unit& unit = unit_argument(L);
  const AnimationBlender& blender = blender_of(L, unit);
  const SceneGraph& graph = unit._scene_graph;
  Matrix4x4 local = graph.local[0];
  if (blender.root_mode() == AnimationBlender::ROOT_DELTA_UPDATE)
    return push(L, local);
  // The root's motion the blender holds back in "ignore" mode, applied before the node's pose.
  const AnimationPose& pose = blender.pose();
  Matrix4x4 delta = rotation_matrix(pose.q.empty() ? Quaternion{0, 0, 0, 1} : pose.q[0]);
  if (!pose.p.empty()) {
    delta.v[12] = pose.p[0].x;
    delta.v[13] = pose.p[0].y;
    delta.v[14] = pose.p[0].z;
  }
  Matrix4x4 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m.v[4 * r + c] = delta.v[4 * r] * local.v[c] + delta.v[4 * r + 1] * local.v[4 + c] +
                       delta.v[4 * r + 2] * local.v[8 + c] + delta.v[4 * r + 3] * local.v[12 + c];
  return push(L, m);
}

int unit_disable_animation_state_machine(lua_State* L) {
  unit_argument(L).disable_animation_state_machine();
  return 0;
}

int unit_enable_animation_state_machine(lua_State* L) {
  Unit& unit = unit_argument(L);
  // What making the machine needs is checked here: a script's call never ends the program.
  const String& machine = unit._resource->animation_state_machine;
  if (!unit._state_machine) {
    if (machine.empty())
      luaL_error(L, "Unit has no animation state machine");
    blender_of(L, unit);
    if (!unit._world->resource_manager()->can_get(IdString64("state_machine"), IdString64(machine)))
      luaL_error(L, "state machine '%s' is not loaded", machine.c_str());
  }
  unit.enable_animation_state_machine();
  return 0;
}

int unit_set_visibility(lua_State* L) {
  Unit& unit = unit_argument(L);
  const bool visible = LuaStack(L, 0).get_bool(3);
  const IdString32 group = LuaStack(L, 0).get_id_string32(2);
  if (!unit._resource->visibility_groups.has(group.id()))
    argument_error(L, 2, lua_pushfstring(L, "the unit has no visibility group '%s'", lua_tostring(L, 2)));
  unit.set_visibility(group, visible);
  return 0;
}

int unit_debug_name(lua_State* L) {
  lua_pushstring(L, unit_argument(L).name());
  return 1;
}

int unit_alive(lua_State* L) {
  lua_pushboolean(L, LuaStack(L, 0).get_unit(1) != nullptr);
  return 1;
}

// The unit's box as a pose at its centre and the half extents along the pose's axes. The centre
// is turned into the pose's frame, so a rotated unit's box stays around its meshes; a unit
// without meshes gives an empty box at its pose.
int unit_box(lua_State* L) {
  const OrientedBox b = unit_argument(L).box();
  Matrix4x4 pose = b.pose;
  Vector3 half = {0, 0, 0};
  if (b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z) {
    half = {(b.max.x - b.min.x) / 2, (b.max.y - b.min.y) / 2, (b.max.z - b.min.z) / 2};
    const Vector3 c = {(b.max.x + b.min.x) / 2, (b.max.y + b.min.y) / 2, (b.max.z + b.min.z) / 2};
    for (int i = 0; i < 3; ++i)
      pose.v[12 + i] += c.x * b.pose.v[i] + c.y * b.pose.v[4 + i] + c.z * b.pose.v[8 + i];
  }
  push(L, pose);
  push(L, half);
  return 2;
}

// ---------------------------------------------------------------------------------------------
// Script data: a tree of entries under 32-bit keys in the unit's DynamicData.

enum DataType : i32 {
  DATA_BOOLEAN = 1,
  DATA_NUMBER = 2,
  DATA_STRING = 3,
  DATA_VECTOR3 = 100,
  DATA_QUATERNION = 101,
  DATA_MATRIX4X4 = 102,
  DATA_UNIT = 103,
  DATA_POINTER = 104,
};

// The key at the argument: a string by its 32-bit id, a number by its integer value.
u32 data_key(lua_State* L, int arg) {
  switch (lua_type(L, arg)) {
    case LUA_TSTRING: {
      size_t length;
      const char* text = lua_tolstring(L, arg, &length);
      return u32(murmur_hash_64(text, int(length), 0) >> 32);
    }
    case LUA_TNUMBER:
      return u32(lua_tointeger(L, arg));
    default:
      luaL_error(L, "Data index not string or int");
      return 0;
  }
}

void unref(LuaEnvironment& env, void* reference) {
  luaL_unref(env.state(), LUA_REGISTRYINDEX, *static_cast<i32*>(reference));
}

// Lets go of the registry references the key's entry holds (itself, or anywhere below it when
// it is a table) before the entry is replaced or removed. A job environment may release none:
// they belong to the main environment's state, which its thread does not own.
void release_entry(lua_State* L, DynamicData& data, u32 link, u32 key, const char* function) {
  u32 found_link;
  const i32 node = data.find(link, key, found_link);
  if (node < 0)
    return;
  const i32 type = data.node_type(u32(node));
  if (type != SCRIPT_REFERENCE_TYPE && type != DynamicData::TABLE_TYPE)
    return;
  LuaEnvironment& env = LuaEnvironment::of(L);
  Vector<void*> found(env.allocator());
  if (type == SCRIPT_REFERENCE_TYPE)
    found.push_back(data.node_payload(u32(node)));
  else
    data.collect(u32(node) + DynamicData::NODE_HEADER_SIZE, SCRIPT_REFERENCE_TYPE, found);
  if (found.empty())
    return;
  if (job_moves(L)) {
    found.set_capacity(0);
    luaL_error(L, "Unit.%s over a table or function is not available in script jobs", function);
  }
  for (void* payload : found) {
    ScriptReference r;
    memcpy(&r, payload, sizeof r);
    with_live_environment(r.environment, unref, &r.reference);
  }
}

// Walks the keys at arguments [first, end) from the root, each but the last naming a table; a
// key that is missing or holds anything else is made an empty table. The link of the table
// that holds the key at argument `end`.
u32 walk_path(lua_State* L, DynamicData& data, int first, int end, const char* function) {
  u32 link = DynamicData::ROOT;
  for (int arg = first; arg < end; ++arg) {
    const u32 key = data_key(L, arg);
    u32 found_link;
    const i32 node = data.find(link, key, found_link);
    if (node >= 0 && data.node_type(u32(node)) == DynamicData::TABLE_TYPE) {
      link = u32(node) + DynamicData::NODE_HEADER_SIZE;
      continue;
    }
    release_entry(L, data, link, key, function);
    link = data.add_table(link, key);
  }
  return link;
}

int unit_set_data(lua_State* L) {
  Unit& unit = unit_argument(L);
  const int top = lua_gettop(L);
  if (top < 3)
    luaL_error(L, "Data index not string or int");
  DynamicData& data = unit._script_data;
  const u32 link = walk_path(L, data, 2, top - 1, "set_data");
  const u32 key = data_key(L, top - 1);

  // The value is judged before anything is released: a value refused leaves the entry whole.
  LuaStack s(L, 0);
  i32 type = 0;
  u32 size = 0;
  const void* bytes = nullptr;
  bool flag;
  f32 number;
  UnitReference reference;
  u64 pointer;
  switch (lua_type(L, top)) {
    case LUA_TNIL:
      break;
    case LUA_TBOOLEAN:
      flag = lua_toboolean(L, top) != 0;
      type = DATA_BOOLEAN, size = 1, bytes = &flag;
      break;
    case LUA_TNUMBER:
    case LUA_TSTRING:
      if (lua_isnumber(L, top)) {
        number = f32(lua_tonumber(L, top));
        type = DATA_NUMBER, size = 4, bytes = &number;
      } else {
        size_t length;
        bytes = lua_tolstring(L, top, &length);
        type = DATA_STRING, size = u32(length) + 1;
      }
      break;
    case LUA_TLIGHTUSERDATA: {
      const u64 v = u64(uintptr_t(lua_touserdata(L, top)));
      if ((v & 1) && v >> 32 == 0) {
        reference = s.get_unit_reference(top);
        type = DATA_UNIT, size = 4, bytes = &reference;
      } else if (s.is_vector3(top)) {
        type = DATA_VECTOR3, size = sizeof(Vector3), bytes = &s.get_vector3(top);
      } else if (s.is_quaternion(top)) {
        type = DATA_QUATERNION, size = sizeof(Quaternion), bytes = &s.get_quaternion(top);
      } else if (strcmp(s.kind_name(top), "Matrix4x4") == 0) {
        type = DATA_MATRIX4X4, size = sizeof(Matrix4x4), bytes = &s.get_matrix4x4(top);
      } else {
        pointer = v;
        type = DATA_POINTER, size = sizeof pointer, bytes = &pointer;
      }
      break;
    }
    case LUA_TUSERDATA:
      argument_error(L, top, "light userdata expected, got full userdata");
      break;
    case LUA_TFUNCTION:
    case LUA_TTABLE:
      if (job_moves(L))
        luaL_error(L, "Unit.set_data of a %s is not available in script jobs", luaL_typename(L, top));
      type = SCRIPT_REFERENCE_TYPE, size = sizeof(ScriptReference);
      break;
    default:
      luaL_error(L, "Unknown set_data data type");
  }

  release_entry(L, data, link, key, "set_data");
  if (type == 0) {
    data.remove(link, key);
    return 0;
  }
  ScriptReference stored;
  if (type == SCRIPT_REFERENCE_TYPE) {
    stored = make_script_reference(s, top);
    bytes = &stored;
  }
  data.set(link, key, type, size, bytes);
  return 0;
}

int unit_get_data(lua_State* L) {
  Unit& unit = unit_argument(L);
  const int top = lua_gettop(L);
  if (top < 2)
    luaL_error(L, "Data index not string or int");
  DynamicData& data = unit._script_data;
  const u32 link = walk_path(L, data, 2, top, "get_data");
  u32 found_link;
  const i32 found = data.find(link, data_key(L, top), found_link);
  if (found < 0)
    return 0;
  const u32 node = u32(found);
  const char* payload = static_cast<const char*>(data.node_payload(node));
  const u32 size = data.node_size(node);
  LuaStack s(L, 0);
  // Payloads are not aligned: every value is copied out.
  const auto read = [&](auto& value) {
    if (size < sizeof value)
      luaL_error(L, "Unknown get_data data type");
    memcpy(&value, payload, sizeof value);
  };
  switch (data.node_type(node)) {
    case DATA_BOOLEAN:
      lua_pushboolean(L, size > 0 && payload[0] != 0);
      return 1;
    case DATA_NUMBER: {
      f32 n;
      read(n);
      lua_pushnumber(L, n);
      return 1;
    }
    case DATA_STRING:
      lua_pushlstring(L, payload, size ? size - 1 : 0);
      return 1;
    case DATA_VECTOR3: {
      Vector3 v;
      read(v);
      return push(L, v);
    }
    case DATA_QUATERNION: {
      Quaternion q;
      read(q);
      return push(L, q);
    }
    case DATA_MATRIX4X4: {
      Matrix4x4 m;
      read(m);
      return push(L, m);
    }
    case DATA_UNIT: {
      u32 v;
      read(v);
      s.push_unit_reference(UnitReference(v));
      return 1;
    }
    case DATA_POINTER: {
      u64 v = 0;
      if (size == 4) {
        u32 narrow;
        read(narrow);
        v = narrow;
      } else {
        read(v);
      }
      lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(v)));
      return 1;
    }
    case SCRIPT_REFERENCE_TYPE: {
      ScriptReference r;
      read(r);
      if (r.environment != LuaEnvironment::of(L).serial())
        luaL_error(L, "Attempting get_data with reference from another lua state");
      s.push_ref(r.reference);
      return 1;
    }
    case DynamicData::TABLE_TYPE:
      luaL_error(L, "Cannot access a whole table with get_data(), access the individual fields instead.");
      return 0;
    default:
      luaL_error(L, "Unknown get_data data type");
      return 0;
  }
}

int unit_has_data(lua_State* L) {
  Unit& unit = unit_argument(L);
  const int top = lua_gettop(L);
  if (top < 2)
    luaL_error(L, "Data index not string or int");
  const DynamicData& data = unit._script_data;
  u32 link = DynamicData::ROOT;
  for (int arg = 2; arg <= top; ++arg) {
    u32 found_link;
    const i32 node = data.find(link, data_key(L, arg), found_link);
    if (node < 0 || (arg < top && data.node_type(u32(node)) != DynamicData::TABLE_TYPE)) {
      lua_pushboolean(L, 0);
      return 1;
    }
    link = u32(node) + DynamicData::NODE_HEADER_SIZE;
  }
  lua_pushboolean(L, 1);
  return 1;
}

// ---------------------------------------------------------------------------------------------

// In a job environment: the function's name is the upvalue.
int not_in_jobs(lua_State* L) {
  return luaL_error(L, "Unit.%s is not available in script jobs",
                    static_cast<const char*>(lua_touserdata(L, lua_upvalueindex(1))));
}

// What a function does in a job environment.
enum JobUse {
  SAME,         // as in the main environment
  RECORDS,      // keeps to the unit and the environment's moves (the upvalue)
  MAIN_THREAD,  // reaches what the world shares: refused
};

struct UnitFunction {
  const char* name;
  lua_CFunction function;
  JobUse job;
};

const UnitFunction UNIT_FUNCTIONS[] = {
    {"node", unit_node, SAME},
    {"local_position", unit_local_position, SAME},
    {"set_local_position", unit_set_local_position, RECORDS},
    {"local_rotation", unit_local_rotation, SAME},
    {"set_local_rotation", unit_set_local_rotation, RECORDS},
    {"local_pose", unit_local_pose, SAME},
    {"set_local_pose", unit_set_local_pose, RECORDS},
    {"world_position", unit_world_position, SAME},
    {"world_rotation", unit_world_rotation, SAME},
    {"world_pose", unit_world_pose, SAME},
    {"camera", unit_camera, SAME},
    {"light", unit_light, SAME},
    {"set_data", unit_set_data, RECORDS},
    {"get_data", unit_get_data, RECORDS},
    {"has_data", unit_has_data, SAME},
    {"actor", unit_actor, SAME},
    {"mover", unit_mover, SAME},
    {"create_actor", unit_create_actor, MAIN_THREAD},
    {"destroy_actor", unit_destroy_actor, MAIN_THREAD},
    {"create_custom_joint", unit_create_custom_joint, MAIN_THREAD},
    {"create_joint", unit_create_joint, MAIN_THREAD},
    {"destroy_joint", unit_destroy_joint, MAIN_THREAD},
    {"set_moving", unit_set_moving, RECORDS},
    {"draw_tree", unit_draw_tree, MAIN_THREAD},
    {"debug_name", unit_debug_name, SAME},
    {"alive", unit_alive, SAME},
    {"crossfade_animation", unit_crossfade_animation, MAIN_THREAD},
    {"crossfade_animation_set_time", unit_crossfade_animation_set<&AnimationBlender::set_time>, SAME},
    {"crossfade_animation_set_speed", unit_crossfade_animation_set<&AnimationBlender::set_speed>, SAME},
    {"is_crossfading_animation", unit_is_crossfading_animation, SAME},
    {"animation_event", unit_animation_event, MAIN_THREAD},
    {"animation_root_mode", unit_animation_root_mode, SAME},
    {"set_animation_root_mode", unit_set_animation_root_mode, SAME},
    {"animation_wanted_root_pose", unit_animation_wanted_root_pose, SAME},
    {"disable_animation_state_machine", unit_disable_animation_state_machine, MAIN_THREAD},
    {"enable_animation_state_machine", unit_enable_animation_state_machine, MAIN_THREAD},
    {"set_visibility", unit_set_visibility, MAIN_THREAD},
    {"box", unit_box, SAME},
};

}  // namespace

void register_unit(LuaEnvironment& env, UnitMoves* job_moves) {
  for (const UnitFunction& f : UNIT_FUNCTIONS) {
    if (!job_moves || f.job == SAME)
      env.add_module_function("Unit", f.name, f.function);
    else if (f.job == RECORDS)
      env.add_module_function("Unit", f.name, f.function, job_moves);
    else
      env.add_module_function("Unit", f.name, not_in_jobs, const_cast<char*>(f.name));
  }
}

}  // namespace tundra
