/*
 * Lets scripts query physics worlds, spawn and destroy actors in them, and drive actors and
 * movers. World functions first check their handle against the list of live worlds, which reaches
 * them as an upvalue. Raycasts and overlaps answer later: the script's callback is kept in the Lua
 * registry, the query goes to the world, and a deliver function finds the environment by its
 * serial, runs the callback protected and gives the references back. Actor functions validate
 * numbers and resulting velocities before they touch the simulation, so a refused call changes
 * nothing.
 */
#include "application/script/interface/if_physics.h"

#include <lua.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "application/world/world.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_queries.h"
#include "engine/physics/physics_world.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "platform/physics/actor.h"
#include "platform/physics/controller.h"
#include "platform/physics/scene.h"

namespace tundra {

// A script's raycast object: how it casts, and where its answers go. Its userdata owns it; while
// casts are pending a registry reference to that userdata keeps it alive.
class Raycast {
public:
  // Not owned, and the world may be released first. Each cast checks it together with world_serial
  // before using it.
  PhysicsWorld* world = nullptr;
  u32 world_serial = 0;
  u32 mode = RaycastQuery::CLOSEST;
  u32 types = QueryFilter::ALL;
  // With collides_with, the pair of masks of the collision filter; these defaults are the ones
  // make_raycast uses when no filter is named.
  u64 is = 0;
  u64 collides_with = ~u64(0);
  // The serial of the environment it was made in: answers go to that environment's main state
  // (the state of a coroutine that made it may be gone).
  u32 environment = 0;
  // Registry reference to the script's function, held as long as the object exists.
  i32 callback = LUA_NOREF;
  // Registry reference to the object's own userdata, set only while casts are pending, so that a
  // script may drop its variable and still get the answers.
  i32 self = LUA_NOREF;
  // Casts handed to the world and not yet answered. The object must not be freed while this is
  // above 0, because the queries point to it through their owner.
  u32 pending = 0;
  // The userdata went while casts were pending (its state was closed): the last answer frees it.
  bool collected = false;
};

namespace {

constexpr f32 WAKE_SECONDS = 0.4f;
// Directions shorter than this are cast as the zero vector instead of being divided by their
// length.
constexpr f32 SHORTEST_DIRECTION = 0.0001f;

// Used both as module name in the function tables and to recognise the userdata, so the two uses
// have to agree.
const char* const PHYSICS_WORLD = "PhysicsWorld";
const char* const RAYCAST = "Raycast";

// What a "PhysicsWorld" userdata holds: the world, and its serial to tell it from a world made
// later at the same address.
struct WorldHandle {
  PhysicsWorld* world;
  u32 serial;
};

// ---------------------------------------------------------------------------------------------
// Arguments

// The full userdata of the module at the index, else null.
void* module_userdata(lua_State* L, int index, const char* module) {
  return handle_userdata(L, index, module);
}

// Works only in functions registered with the world list as upvalue, which are those of
// PhysicsWorld and Raycast. The Actor and Mover functions are registered without it and must not
// call this.
const Vector<World*>& live_worlds(lua_State* L) {
  return *static_cast<const Vector<World*>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// A released world's memory is gone: it is compared, never read.
void check_live(lua_State* L, const PhysicsWorld* world, u32 serial) {
  for (const World* w : live_worlds(L)) {
    // The address is compared first, and only a match with a live world allows the serial to be
    // read through the pointer. If a new world took over the address of a released one, the
    // serials differ and the handle is still refused.
    if (w->physics_world() == world && world->serial() == serial)
      return;
  }
  luaL_error(L, "Accessing a released PhysicsWorld.");
}

PhysicsWorld& world_argument(lua_State* L) {
  void* p = module_userdata(L, 1, PHYSICS_WORLD);
  if (!p)
    argument_error(L, 1, lua_pushfstring(L, "PhysicsWorld expected, got %s", LuaStack(L, 0).kind_name(1)));
  const WorldHandle& handle = *static_cast<WorldHandle*>(p);
  // After the type check and before the dereference: the handle keeps its pointer when the world
  // is released.
  check_live(L, handle.world, handle.serial);
  return *handle.world;
}

Vector3 finite_vector3(lua_State* L, int index) { return LuaStack(L, 0).get_finite_vector3(index); }

f32 finite_number(lua_State* L, int index) {
  const f64 n = check_number(L, index);
  // Tested after narrowing, so a value that is finite as a double but too large for single
  // precision, such as 1e39, is refused as well.
  if (!std::isfinite(f32(n)))
    argument_error(L, index, "finite number expected");
  return f32(n);
}

f32 non_negative_number(lua_State* L, int index) {
  const f32 n = finite_number(L, index);
  if (n < 0.0f)
    argument_error(L, index, "non-negative number expected");
  return n;
}

f32 positive_number(lua_State* L, int index) {
  const f32 n = finite_number(L, index);
  // Refuses 0 too, unlike non_negative_number; spawn uses it for the radius.
  if (!(n > 0.0f))
    argument_error(L, index, "positive number expected");
  return n;
}

// The actor of argument 1, which must belong to the world when one is given.
Actor& actor_argument(lua_State* L, int index, PhysicsWorld* world = nullptr) {
  Actor& a = *LuaStack(L, 0).get_pointer<Actor>(index);
  // Keeps a script from passing one world's actor to another world. The Actor functions give no
  // world and skip this test.
  if (world && !world->has(&a))
    argument_error(L, index, "the actor belongs to another PhysicsWorld");
  return a;
}

Mover& mover_argument(lua_State* L) { return *LuaStack(L, 0).get_pointer<Mover>(1); }

PhysicsProperties& properties(lua_State* L) {
  PhysicsProperties* p = physics_properties::current();
  // luaL_error does not return, so the dereference below is reached only with properties loaded.
  if (!p)
    luaL_error(L, "No physics properties are loaded");
  return *p;
}

// The filter named by the string at the index.
CollisionFilter filter_argument(lua_State* L, int index) {
  const IdString32 name = LuaStack(L, 0).get_id_string32(index);
  const PhysicsProperties& p = properties(L);
  // Asked before find, whose result is dereferenced without a test. The filter is returned by
  // value, so callers keep no pointer into the properties.
  if (!p.has_collision_filter(name))
    luaL_error(L, "Unknown collision filter %s", lua_tostring(L, index));
  return p._collision_filters.find(name)->value;
}

// `unknown` is a format with one %s for the rejected word, so that raycasts and overlaps can each
// name themselves in the error.
u32 shape_types(lua_State* L, int index, const char* unknown) {
  const char* s = check_string(L, index);
  if (!strcmp(s, "statics"))
    return QueryFilter::STATIC;
  if (!strcmp(s, "dynamics"))
    return QueryFilter::DYNAMIC;
  if (!strcmp(s, "both"))
    return QueryFilter::ALL;
  luaL_error(L, unknown, s);
  // Not reached, since luaL_error jumps out; it only gives the function a return value on every
  // path.
  return QueryFilter::ALL;
}

// ---------------------------------------------------------------------------------------------
// Callbacks of the queries

// The environment of the serial, if it still lives; it is used on this thread only, so it stays
// alive while the caller uses it.
LuaEnvironment* live_environment(u32 serial) {
  // Stays null when the serial's environment is gone, as the lambda is then not run.
  LuaEnvironment* found = nullptr;
  with_live_environment(
      serial, [](LuaEnvironment& env, void* out) { *static_cast<LuaEnvironment**>(out) = &env; }, &found);
  return found;
}

// Frees only the C++ object, with the allocator world_make_raycast took it from. The registry
// references have to be released before, while their numbers can still be read.
void free_raycast(Raycast* r) {
  Allocator& a = *default_allocator();
  a.make_delete(r);
}

// Calls the function below the `arguments` values at the top; an error is logged with `what`.
void call_callback(LuaEnvironment& env, i32 arguments, const char* what) {
  // An error in the script's function is caught and logged here, so it does not reach the
  // protected call around it and is not logged twice.
  const LuaStack r = env.call(arguments, 0);
  if (r.error)
    env.log_delivery_error(what, lua_tostring(env.state(), -1));
}

// Pushes four values, in the order scripts receive them. Both callers depend on that number: the
// closest hit passes 1 + 4 arguments, and the list of hits stores them at 1 to 4.
void push_hit(LuaStack& s, const Vector3& position, f32 distance, const Vector3& normal, Actor* actor) {
  s.push_vector3(position);
  s.push_number(distance);
  s.push_vector3(normal);
  s.push_pointer(actor);
}

// Runs protected (engine_pcall): the raycast's answer, as its argument, built into the
// callback's arguments and passed to it. Whatever fails here, building the arguments included
// (out of temporaries or of Lua memory), is logged as an error of the callback.
int call_raycast_callback(lua_State* L) {
  RaycastQuery& q = *static_cast<RaycastQuery*>(engine_call_argument(L));
  LuaEnvironment& env = LuaEnvironment::of(L);
  LuaStack s(L, 1);
  // The function goes first because the call expects its arguments above it.
  s.push_ref(q.owner->callback);
  i32 arguments = 1;
  switch (q.mode) {
    case RaycastQuery::ANY:
      lua_pushboolean(L, q.hit);
      break;
    case RaycastQuery::CLOSEST:
      lua_pushboolean(L, q.hit);
      if (q.hit) {
        push_hit(s, q.position, q.distance, q.normal, q.actor);
        // The boolean and the four values of push_hit. A miss passes false alone, so the
        // callback's other parameters are nil.
        arguments = 5;
      }
      break;
    default:
      // Scripts get the hits nearest first.
      std::sort(q.hits.begin(), q.hits.end(),
                [](const RaycastHit& a, const RaycastHit& b) { return a.distance < b.distance; });
      if (q.hits.empty()) {
        // With nothing hit, the callback is called without arguments: it sees nil, not an empty
        // table.
        arguments = 0;
        break;
      }
      lua_createtable(L, i32(q.hits.size()), 0);
      for (u32 i = 0; i < q.hits.size(); ++i) {
        const RaycastHit& h = q.hits[i];
        lua_createtable(L, 4, 0);
        push_hit(s, h.position, h.distance, h.normal, h.actor);
        // lua_rawseti pops the top value, so the last one pushed, the actor, is stored first, at
        // index 4. The table sits below the k remaining values, at -(k + 1): -5 for k = 4 and -2
        // for k = 1.
        for (int k = 4; k >= 1; --k)
          lua_rawseti(L, -(k + 1), k);
        // Puts the finished hit into the list, which counts from 1.
        lua_rawseti(L, -2, i32(i) + 1);
      }
      break;
  }
  call_callback(env, arguments, "Raycast callback error: %s");
  return 0;
}

// Runs `f` protected with `context` on the environment's state, which is left as it was; an error
// outside the callback's own call is logged with `what`.
void deliver_protected(LuaEnvironment& env, lua_CFunction f, void* context, const char* what) {
  lua_State* L = env.state();
  // Remembered so that the error message, or anything else left behind, can be dropped at the end
  // whatever the outcome.
  const int top = lua_gettop(L);
  // The engine's work, as for event callbacks: the callback's own call runs within the limit.
  const LuaEnvironment::ScriptRun engine(env, false);
  // The callback's temporaries, the answer's vectors included, are given back when it returns.
  const LuaEnvironment::TemporaryMarks marks = env.temporary_marks();
  // The protected call comes back even after an error, so the temporaries and the stack below are
  // restored in both cases.
  if (engine_pcall(L, f, context) != 0)
    env.log_delivery_error(what, lua_tostring(L, -1));
  env.release_temporaries(marks);
  lua_settop(L, top);
}

void deliver_raycast(RaycastQuery& q) {
  Raycast& r = *q.owner;
  // A collected object gets no callback: its userdata is gone, and what is left is to count down
  // and free it.
  LuaEnvironment* env = r.collected ? nullptr : live_environment(r.environment);
  if (env && !q.cancelled)
    deliver_protected(*env, call_raycast_callback, &q, "Raycast callback error: %s");
  // Counted down after the callback. A cast made inside the callback then finds pending above 0,
  // relies on the self reference already held, and keeps the object alive for its own answer.
  if (--r.pending > 0)
    return;
  // Nothing pending: the script's references alone keep the object.
  if (LuaEnvironment* e = live_environment(r.environment)) {
    // The environment is looked up again because env is null for a collected object, whose
    // references must still be released if its state lives. In a closed state there is nothing
    // left to release.
    luaL_unref(e->state(), LUA_REGISTRYINDEX, r.self);
    r.self = LUA_NOREF;
    // Otherwise the callback reference stays for further casts, and raycast_gc releases it.
    if (r.collected)
      luaL_unref(e->state(), LUA_REGISTRYINDEX, r.callback);
  }
  // Without `collected` the userdata still owns the object, and freeing it here would leave that
  // userdata pointing at freed memory.
  if (r.collected)
    free_raycast(&r);
}

// What an overlap's answer goes to.
struct OverlapRequest {
  // A serial rather than a pointer, so that an answer arriving after the environment has gone
  // finds nothing instead of freed memory.
  u32 environment;
  i32 callback;
};

// Runs protected (engine_pcall): the overlap's actors, as its argument, passed to the
// callback as one table.
int call_overlap_callback(lua_State* L) {
  const OverlapQuery& q = *static_cast<const OverlapQuery*>(engine_call_argument(L));
  const OverlapRequest& request = *static_cast<const OverlapRequest*>(q.context);
  LuaStack s(L, 1);
  s.push_ref(request.callback);
  lua_createtable(L, i32(q.actors.size()), 0);
  i32 n = 0;
  for (Actor* a : q.actors) {
    s.push_pointer(a);
    // Incremented before use, because Lua arrays start at 1. With no actors the callback still
    // receives a table, an empty one, unlike a raycast for all hits.
    lua_rawseti(L, -2, ++n);
  }
  call_callback(LuaEnvironment::of(L), 1, "Overlap callback error: %s");
  return 0;
}

void deliver_overlap(OverlapQuery& q) {
  OverlapRequest* request = static_cast<OverlapRequest*>(q.context);
  // If the environment is gone, its registry went with it and there is no reference to release.
  if (LuaEnvironment* env = live_environment(request->environment)) {
    lua_State* L = env->state();
    // A cancelled query skips the callback but still releases the reference and the request.
    if (!q.cancelled)
      deliver_protected(*env, call_overlap_callback, &q, "Overlap callback error: %s");
    luaL_unref(L, LUA_REGISTRYINDEX, request->callback);
  }
  // Runs on every path: after world_overlap has handed the request over, this is where it is
  // freed.
  default_allocator()->make_delete(request);
}

// ---------------------------------------------------------------------------------------------
// PhysicsWorld

int world_set_kinematic(lua_State* L) {
  // The world comes first because the check on the actor needs it.
  PhysicsWorld& w = world_argument(L);
  w.set_kinematic(&actor_argument(L, 2, &w));
  return 0;
}

int world_clear_kinematic(lua_State* L) {
  PhysicsWorld& w = world_argument(L);
  w.clear_kinematic(&actor_argument(L, 2, &w));
  return 0;
}

// Declared ahead because world_make_raycast installs it as finalizer before its definition.
int raycast_gc(lua_State* L);

// Takes the callback and then options in any order. Mode words stand alone, while "types" and
// "collision_filter" are followed by a value; if an option is repeated, the last one counts.
int world_make_raycast(lua_State* L) {
  PhysicsWorld& w = world_argument(L);
  check_type(L, 2, LUA_TFUNCTION);
  u32 mode = RaycastQuery::CLOSEST, types = QueryFilter::ALL;
  CollisionFilter filter{0, ~u64(0)};
  // Taken before anything is pushed, so the loop sees just the script's arguments.
  const int n = lua_gettop(L);
  for (int i = 3; i <= n; ++i) {
    const char* option = check_string(L, i);
    if (!strcmp(option, "any")) {
      mode = RaycastQuery::ANY;
    } else if (!strcmp(option, "closest")) {
      mode = RaycastQuery::CLOSEST;
    } else if (!strcmp(option, "all")) {
      mode = RaycastQuery::ALL;
    } else if (!strcmp(option, "types")) {
      // The extra ++i consumes the value. For (callback, "all", "types", "statics") after the
      // world, i = 4 is "all", and i = 5 is "types", which reads argument 6; the loop then ends.
      types = shape_types(L, ++i, "Unknown raycast types %s");
    } else if (!strcmp(option, "collision_filter")) {
      filter = filter_argument(L, ++i);
    } else {
      luaL_error(L, "Unknown raycast parameter %s", option);
    }
  }
  // The userdata first, empty: once it holds the object, its collection frees it whatever fails.
  Raycast** slot = static_cast<Raycast**>(lua_newuserdata(L, sizeof(Raycast*)));
  *slot = nullptr;
  set_handle_metatable(L, RAYCAST, raycast_gc);
  // If this or a later step raises an error, the collector finds either an empty slot, which
  // raycast_gc skips, or an object it can free.
  Raycast* r = default_allocator()->make_new<Raycast>();
  *slot = r;
  r->world = &w;
  r->world_serial = w.serial();
  r->mode = mode;
  r->types = types;
  r->is = filter.is;
  r->collides_with = filter.collides_with;
  r->environment = LuaEnvironment::of(L).serial();
  // luaL_ref pops the value it stores, so a copy is pushed. The userdata is then on top again as
  // the single result.
  lua_pushvalue(L, 2);
  r->callback = luaL_ref(L, LUA_REGISTRYINDEX);
  return 1;
}

Raycast& raycast_argument(lua_State* L) {
  void* p = module_userdata(L, 1, RAYCAST);
  if (!p)
    argument_error(L, 1, lua_pushfstring(L, "Raycast expected, got %s", LuaStack(L, 0).kind_name(1)));
  Raycast* r = *static_cast<Raycast**>(p);
  // The slot is empty after a script has called __gc on the object, while the userdata itself is
  // still reachable.
  if (!r)
    argument_error(L, 1, "the Raycast was freed");
  return *r;
}

int raycast_gc(lua_State* L) {
  // Scripts reach the metamethod as Raycast.__gc: it takes nothing but a Raycast.
  void* p = module_userdata(L, 1, RAYCAST);
  if (!p)
    argument_error(L, 1, lua_pushfstring(L, "Raycast expected, got %s", LuaStack(L, 0).kind_name(1)));
  Raycast** slot = static_cast<Raycast**>(p);
  Raycast* r = *slot;
  // A second finalization, after a script's own call of __gc, finds the slot empty and does
  // nothing.
  if (!r)
    return 0;
  *slot = nullptr;
  // The state is closing, or a script called __gc itself: the queries still hold the object,
  // and the last of their answers frees it.
  if (r->pending > 0) {
    // The references are left in place here; deliver_raycast releases them with the last answer.
    r->collected = true;
    return 0;
  }
  // With nothing pending the self reference has already been released, so the callback's is the
  // only one left.
  luaL_unref(L, LUA_REGISTRYINDEX, r->callback);
  free_raycast(r);
  return 0;
}

int raycast_cast(lua_State* L) {
  Raycast& r = raycast_argument(L);
  // The Raycast can outlive its world, so the world is checked on each cast and not just when the
  // object is made.
  check_live(L, r.world, r.world_serial);
  const Vector3 from = finite_vector3(L, 2);
  Vector3 direction = finite_vector3(L, 3);
  // A length given is honoured whatever follows it; none (or nil) is unlimited.
  const f32 length = lua_isnoneornil(L, 4) ? FLT_MAX : non_negative_number(L, 4);
  const f32 size = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  if (size < SHORTEST_DIRECTION)
    direction = Vector3{0, 0, 0};
  else
    direction = Vector3{direction.x / size, direction.y / size, direction.z / size};
  // The self reference before the cast: a failure to take it leaves nothing queued.
  if (r.pending == 0) {
    lua_pushvalue(L, 1);
    r.self = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  RaycastQuery q(*default_allocator());
  // A plain pointer; the self reference above keeps its target alive until the answer.
  q.owner = &r;
  q.callback = deliver_raycast;
  const Ray ray{from, direction, length};
  const QueryFilter filter{r.types, r.is, r.collides_with};
  switch (r.mode) {
    case RaycastQuery::ANY:
      r.world->raycast_any(ray, filter, nullptr, q);
      break;
    case RaycastQuery::CLOSEST:
      r.world->raycast_closest(ray, filter, nullptr, q);
      break;
    case RaycastQuery::ALL:
      r.world->raycast_all(ray, filter, nullptr, q);
      break;
    default:
      return luaL_error(L, "Unknown raycast type");
  }
  // Counted once the world has accepted the query. The answer must therefore not be delivered
  // inside the calls above, or deliver_raycast would decrement a count that does not yet include
  // this cast.
  ++r.pending;
  return 0;
}

// Takes the callback and then pairs of key and value, applied in the order given. A "pose" after
// "position" or "rotation" replaces both, while those two after a "pose" change only their part of
// it.
int world_overlap(lua_State* L) {
  PhysicsWorld& w = world_argument(L);
  check_type(L, 2, LUA_TFUNCTION);
  LuaStack s(L, 0);
  OverlapShape shape;
  shape.size = Vector3{1, 1, 1};
  QueryFilter filter{QueryFilter::ALL, 0, ~u64(0)};
  const int n = lua_gettop(L);
  for (int i = 3; i <= n; i += 2) {
    const char* key = check_string(L, i);
    const int v = i + 1;
    if (!strcmp(key, "shape")) {
      const char* kind = check_string(L, v);
      const char* const kinds[] = {"sphere", "aabb", "oobb", "capsule"};
      // The position in this list becomes shape.kind, so its order has to match the numbering
      // OverlapShape uses.
      u32 k = 0;
      while (k < 4 && strcmp(kind, kinds[k]))
        ++k;
      if (k == 4)
        luaL_error(L, "Unknown shape %s", kind);
      shape.kind = k;
    } else if (!strcmp(key, "position")) {
      const Vector3 p = finite_vector3(L, v);
      shape.pose.v[12] = p.x;
      shape.pose.v[13] = p.y;
      shape.pose.v[14] = p.z;
    } else if (!strcmp(key, "rotation")) {
      const Quaternion q = s.get_quaternion(v);
      if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
        argument_error(L, v, "finite Quaternion expected");
      const f32 sum = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
      // The same scaling as rotation_matrix: the quaternion need not be of unit length, and a zero
      // one gives no rotation.
      const f32 k = sum == 0.0f ? 1.0f : 2.0f / sum;
      const f32 rows[9] = {1 - k * (q.y * q.y + q.z * q.z), k * (q.x * q.y + q.w * q.z), k * (q.x * q.z - q.w * q.y),
                           k * (q.x * q.y - q.w * q.z), 1 - k * (q.x * q.x + q.z * q.z), k * (q.y * q.z + q.w * q.x),
                           k * (q.x * q.z + q.w * q.y), k * (q.y * q.z - q.w * q.x), 1 - k * (q.x * q.x + q.y * q.y)};
      // Copies the 3x3 block into the matrix's rows of four and leaves the translation in v[12] to
      // v[14] alone. For r = 2 and c = 1, rows[7] goes to v[9].
      for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
          shape.pose.v[4 * r + c] = rows[3 * r + c];
      }
    } else if (!strcmp(key, "pose")) {
      const Matrix4x4 m = s.get_matrix4x4(v);
      for (f32 x : m.v) {
        if (!std::isfinite(x))
          argument_error(L, v, "finite Matrix4x4 expected");
      }
      shape.pose = m;
    } else if (!strcmp(key, "size")) {
      // A plain number sets all three axes, 2 becoming (2, 2, 2). The test is for the exact type,
      // so a numeric string is read as a Vector3 and not as a number.
      if (lua_type(L, v) == LUA_TNUMBER) {
        const f32 size = non_negative_number(L, v);
        shape.size = Vector3{size, size, size};
      } else {
        const Vector3 size = finite_vector3(L, v);
        // Zero is allowed on an axis; spawn, in contrast, requires extents above 0.
        if (size.x < 0.0f || size.y < 0.0f || size.z < 0.0f)
          argument_error(L, v, "non-negative size expected");
        shape.size = size;
      }
    } else if (!strcmp(key, "types")) {
      filter.shape_types = shape_types(L, v, "Unknown overlap types %s");
    } else if (!strcmp(key, "collision_filter")) {
      const CollisionFilter f = filter_argument(L, v);
      filter.is = f.is;
      filter.collides_with = f.collides_with;
    } else {
      luaL_error(L, "Unknown overlap parameter %s", key);
    }
  }
  // The reference before the request: a failure to take it leaves nothing to free.
  lua_pushvalue(L, 2);
  const i32 callback = luaL_ref(L, LUA_REGISTRYINDEX);
  // From the call of overlap on, the request belongs to the query and is freed by deliver_overlap.
  OverlapRequest* request = default_allocator()->make_new<OverlapRequest>();
  request->environment = LuaEnvironment::of(L).serial();
  request->callback = callback;
  OverlapQuery q(*default_allocator());
  q.context = request;
  q.callback = deliver_overlap;
  w.overlap(shape, filter, q);
  // Gives the script an opaque value that identifies the request. The address stops being valid
  // once the answer has been delivered, so it must not be dereferenced.
  lua_pushlightuserdata(L, request);
  return 1;
}

// spawn_sphere and spawn_box: the templates and material at arguments 4 to 6.
int spawn(lua_State* L, bool box) {
  PhysicsWorld& w = world_argument(L);
  LuaStack s(L, 0);
  const Vector3 position = finite_vector3(L, 2);
  Vector3 size;
  if (box) {
    size = finite_vector3(L, 3);
    // Written as a negated test for above 0, so a flat box is refused along with a negative one.
    if (!(size.x > 0.0f && size.y > 0.0f && size.z > 0.0f))
      argument_error(L, 3, "positive half extents expected");
  } else {
    const f32 radius = positive_number(L, 3);
    // add_sphere reads just size.x; the other two are filled so that both shapes share one
    // variable.
    size = Vector3{radius, radius, radius};
  }
  const IdString32 actor_name = s.get_id_string32(4);
  const IdString32 shape_name = s.get_id_string32(5);
  const IdString32 material_name = s.get_id_string32(6);
  const PhysicsProperties& p = properties(L);
  // All three names are checked before anything is created, because the results of find are
  // dereferenced below without a test.
  if (!p._actor_properties.has(actor_name))
    argument_error(L, 4, lua_pushfstring(L, "no actor template '%s'", lua_tostring(L, 4)));
  if (!p._shape_properties.has(shape_name))
    argument_error(L, 5, lua_pushfstring(L, "no shape template '%s'", lua_tostring(L, 5)));
  if (!p._material_properties.has(material_name))
    argument_error(L, 6, lua_pushfstring(L, "no material '%s'", lua_tostring(L, 6)));
  Actor* actor;
  {
    // The block ends the descriptor's life before that of its allocator and gives the scratch
    // memory back as soon as the actor exists.
    TempAllocator scratch;
    ActorDesc desc(scratch);
    desc.actor = p._actor_properties.find(actor_name)->value;
    const MaterialProperties& material = p._material_properties.find(material_name)->value;
    const ShapeProperties& shape = p._shape_properties.find(shape_name)->value;
    if (box)
      desc.add_box(size, material, shape);
    else
      desc.add_sphere(size.x, material, shape);
    // No rotation, with the position in the fourth row, as matrices here hold row vectors.
    Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, position.x, position.y, position.z, 1}};
    actor = w.create_actor(desc, pose, nullptr);
  }
  s.push_pointer(actor);
  return 1;
}

int world_spawn_sphere(lua_State* L) { return spawn(L, false); }
int world_spawn_box(lua_State* L) { return spawn(L, true); }

int world_destroy(lua_State* L) {
  PhysicsWorld& w = world_argument(L);
  // The membership test keeps a world from destroying an actor it does not hold.
  Actor& a = actor_argument(L, 2, &w);
  // A unit's actor goes with its unit, which would otherwise keep a pointer to it.
  if (a.unit)
    argument_error(L, 2, "the actor belongs to a unit");
  w.destroy_actor(&a);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Actor

physics::Actor& sdk_actor(lua_State* L) { return *actor_argument(L, 1).actor; }

// The SDK actor of argument 1 when it is dynamic and not kinematic, else null.
physics::Actor* moving_actor(lua_State* L) {
  // On null the force functions return without doing anything and without looking at their other
  // arguments, so scripts may push static or kinematic actors without an error.
  physics::Actor& a = sdk_actor(L);
  return a.is_dynamic() && !a.is_kinematic() ? &a : nullptr;
}

int push_bool(lua_State* L, bool b) {
  lua_pushboolean(L, b);
  return 1;
}

int push_vector(lua_State* L, const Vector3& v) {
  LuaStack(L, 0).push_vector3(v);
  return 1;
}

int actor_collision_disabled(lua_State* L) { return push_bool(L, sdk_actor(L).collision_disabled()); }
int actor_disable_collision(lua_State* L) {
  sdk_actor(L).set_collision_disabled(true);
  return 0;
}
int actor_enable_collision(lua_State* L) {
  sdk_actor(L).set_collision_disabled(false);
  return 0;
}
int actor_gravity_disabled(lua_State* L) { return push_bool(L, sdk_actor(L).gravity_disabled()); }
int actor_disable_gravity(lua_State* L) {
  sdk_actor(L).set_gravity_disabled(true);
  return 0;
}
int actor_enable_gravity(lua_State* L) {
  sdk_actor(L).set_gravity_disabled(false);
  return 0;
}
int actor_is_static(lua_State* L) { return push_bool(L, !sdk_actor(L).is_dynamic()); }
int actor_is_dynamic(lua_State* L) { return push_bool(L, sdk_actor(L).is_dynamic()); }
// Dynamic covers both kinds of moving actor: a kinematic one answers true to is_dynamic and
// is_kinematic and false to is_physical. A static actor is neither kinematic nor physical.
int actor_is_kinematic(lua_State* L) { return push_bool(L, sdk_actor(L).is_dynamic() && sdk_actor(L).is_kinematic()); }
int actor_is_physical(lua_State* L) { return push_bool(L, sdk_actor(L).is_dynamic() && !sdk_actor(L).is_kinematic()); }

int actor_linear_damping(lua_State* L) {
  lua_pushnumber(L, sdk_actor(L).linear_damping());
  return 1;
}
int actor_set_linear_damping(lua_State* L) {
  // The actor is read first, so a bad actor is reported before a bad damping value.
  physics::Actor& a = sdk_actor(L);
  a.set_linear_damping(non_negative_number(L, 2));
  return 0;
}
int actor_angular_damping(lua_State* L) {
  lua_pushnumber(L, sdk_actor(L).angular_damping());
  return 1;
}
int actor_set_angular_damping(lua_State* L) {
  physics::Actor& a = sdk_actor(L);
  a.set_angular_damping(non_negative_number(L, 2));
  return 0;
}

// Velocities the simulation holds: speeds and turning speeds up to the scene's maximum. Beyond
// it, bodies leave the simulation's range within a sub-step, and their contacts' sums overflow.
bool held(const Vector3& v) {
  // Widened to double because the squares of large floats overflow single precision: 1e30 squared
  // is 1e60. A NaN makes the comparison false and so counts as not held.
  const f64 x = v.x, y = v.y, z = v.z;
  return std::sqrt(x * x + y * y + z * z) <= f64(physics::Scene::MAX_SPEED);
}

// Argument `index` (`what`) would leave the actor with these velocities: an argument error when the
// simulation cannot hold them.
void check_held(lua_State* L, int index, const char* what, const Vector3& linear, const Vector3& angular) {
  // Linear before angular; callers that change one kind pass zero for the other. The limit is cast
  // to lua_Number because that is what %f takes in lua_pushfstring.
  if (!held(linear))
    argument_error(L, index, lua_pushfstring(L, "%s that leaves the actor at most %f m/s expected", what,
                                            lua_Number(physics::Scene::MAX_SPEED)));
  if (!held(angular))
    argument_error(L, index, lua_pushfstring(L, "%s that leaves the actor turning at most %f rad/s expected", what,
                                            lua_Number(physics::Scene::MAX_SPEED)));
}

int actor_velocity(lua_State* L) { return push_vector(L, sdk_actor(L).linear_velocity()); }
int actor_set_velocity(lua_State* L) {
  physics::Actor& a = sdk_actor(L);
  const Vector3 v = finite_vector3(L, 2);
  // The check comes before the setter, so a refused velocity leaves the actor as it was.
  check_held(L, 2, "a velocity", v, Vector3{0, 0, 0});
  a.set_linear_velocity(v);
  return 0;
}
int actor_angular_velocity(lua_State* L) { return push_vector(L, sdk_actor(L).angular_velocity()); }
int actor_set_angular_velocity(lua_State* L) {
  physics::Actor& a = sdk_actor(L);
  const Vector3 v = finite_vector3(L, 2);
  check_held(L, 2, "an angular velocity", Vector3{0, 0, 0}, v);
  a.set_angular_velocity(v);
  return 0;
}
int actor_point_velocity(lua_State* L) {
  physics::Actor& a = sdk_actor(L);
  return push_vector(L, a.point_velocity(finite_vector3(L, 2)));
}

// Words for the error message, which continues with "that leaves the actor at most".
const char* force_name(u32 mode) { return mode == physics::FORCE_IMPULSE ? "an impulse" : "a velocity change"; }

// The force (argument 2) applied as add_force or, at the point of argument `at`, add_force_at,
// when the actor can take it.
void apply_force(lua_State* L, physics::Actor& a, const Vector3& force, int at, u32 mode) {
  // An `at` of 0 means the force has no point of its own; otherwise it is the index of that
  // argument.
  const Vector3 point = at ? finite_vector3(L, at) : Vector3{0, 0, 0};
  Vector3 linear, angular;
  // Works out the resulting velocities without applying the force, because the limit holds for the
  // sum of the present motion and the change, not for the force alone. The mode must be the one
  // applied below, or the check would judge another result.
  a.velocities_after_force(force, at ? &point : nullptr, mode, linear, angular);
  check_held(L, 2, force_name(mode), linear, angular);
  if (at)
    a.add_force_at(force, point, mode);
  else
    a.add_force(force, mode);
}

int add_force(lua_State* L, u32 mode) {
  if (physics::Actor* a = moving_actor(L))
    apply_force(L, *a, finite_vector3(L, 2), 0, mode);
  return 0;
}
int add_force_at(lua_State* L, u32 mode) {
  if (physics::Actor* a = moving_actor(L))
    apply_force(L, *a, finite_vector3(L, 2), 3, mode);
  return 0;
}
int add_torque(lua_State* L, u32 mode) {
  if (physics::Actor* a = moving_actor(L)) {
    const Vector3 torque = finite_vector3(L, 2);
    check_held(L, 2, mode == physics::FORCE_IMPULSE ? "an angular impulse" : "an angular velocity change",
               Vector3{0, 0, 0}, a->angular_velocity_after_torque(torque, mode));
    a->add_torque(torque, mode);
  }
  return 0;
}

int actor_add_impulse(lua_State* L) { return add_force(L, physics::FORCE_IMPULSE); }
int actor_add_impulse_at(lua_State* L) { return add_force_at(L, physics::FORCE_IMPULSE); }
int actor_add_velocity(lua_State* L) { return add_force(L, physics::FORCE_VELOCITY_CHANGE); }
int actor_add_velocity_at(lua_State* L) { return add_force_at(L, physics::FORCE_VELOCITY_CHANGE); }
int actor_add_torque_impulse(lua_State* L) { return add_torque(L, physics::FORCE_IMPULSE); }
int actor_add_angular_velocity(lua_State* L) { return add_torque(L, physics::FORCE_VELOCITY_CHANGE); }

// push and push_at: the velocity shared by the masses, as if a body of `mass` moving at the
// velocity stuck to the actor. A sum of masses of 0 or less moves nothing.
int push(lua_State* L, bool at) {
  physics::Actor* a = moving_actor(L);
  if (!a)
    return 0;
  const Vector3 velocity = finite_vector3(L, 2);
  const f32 mass = non_negative_number(L, 3);
  const Vector3 position = at ? finite_vector3(L, 4) : Vector3{0, 0, 0};
  const f32 sum = a->mass() + mass;
  // Guards the division. It comes after the arguments have been read, so bad ones are still
  // reported.
  if (!(sum > 0.0f))
    return 0;
  // The pushing body's share of the total mass. A mass of 1 moving at 10 against an actor of mass
  // 4 gives k = 0.2 and a change of 2.
  const f32 k = mass / sum;
  const Vector3 change{velocity.x * k, velocity.y * k, velocity.z * k};
  Vector3 linear, angular;
  // Applied as a velocity change, because k already accounts for the actor's mass; an impulse
  // would divide by it again.
  a->velocities_after_force(change, at ? &position : nullptr, physics::FORCE_VELOCITY_CHANGE, linear, angular);
  check_held(L, 2, "a push", linear, angular);
  if (at)
    a->add_force_at(change, position, physics::FORCE_VELOCITY_CHANGE);
  else
    a->add_force(change, physics::FORCE_VELOCITY_CHANGE);
  return 0;
}

int actor_push(lua_State* L) { return push(L, false); }
int actor_push_at(lua_State* L) { return push(L, true); }

int actor_is_sleeping(lua_State* L) { return push_bool(L, sdk_actor(L).is_sleeping()); }
int actor_wake_up(lua_State* L) {
  sdk_actor(L).wake_up(WAKE_SECONDS);
  return 0;
}

// Actors made by spawn need not have a unit, so scripts have to expect nil.
int push_unit_of(lua_State* L, const Unit* unit) {
  if (unit)
    LuaStack(L, 0).push_unit_reference(unit->_reference);
  else
    lua_pushnil(L);
  return 1;
}

int actor_unit(lua_State* L) { return push_unit_of(L, actor_argument(L, 1).unit); }

// ---------------------------------------------------------------------------------------------
// Mover

int mover_move(lua_State* L) {
  Mover& m = mover_argument(L);
  // A false result is turned into an argument error, so the script learns that the target was
  // refused.
  if (!m.move(finite_vector3(L, 2)))
    argument_error(L, 2, "a move that keeps the mover within the float range expected");
  return 0;
}

int mover_position(lua_State* L) { return push_vector(L, mover_argument(L).position()); }

int mover_set_position(lua_State* L) {
  Mover& m = mover_argument(L);
  if (!m.set_position(finite_vector3(L, 2)))
    argument_error(L, 2, "a position that keeps the mover within the float range expected");
  return 0;
}

int mover_unit(lua_State* L) { return push_unit_of(L, mover_argument(L).unit); }
int mover_standing(lua_State* L) { return push_bool(L, mover_argument(L)._standing); }
int mover_standing_frames(lua_State* L) {
  lua_pushnumber(L, mover_argument(L)._standing_frames);
  return 1;
}
int mover_flying_frames(lua_State* L) {
  lua_pushnumber(L, mover_argument(L)._flying_frames);
  return 1;
}

// The row carries its module because one table registers both PhysicsWorld and Raycast functions.
struct Function {
  const char* module;
  const char* name;
  lua_CFunction f;
};

// N comes from the array itself, so a row added to a table is registered without a count to
// maintain. The upvalue is the same for the whole table.
template <size_t N> void add(LuaEnvironment& env, const Function (&functions)[N], void* upvalue = nullptr) {
  for (const Function& f : functions)
    env.add_module_function(f.module, f.name, f.f, upvalue);
}

}  // namespace

void push_physics_world(lua_State* L, PhysicsWorld* world) {
  if (!world) {
    lua_pushnil(L);
    return;
  }
  *static_cast<WorldHandle*>(lua_newuserdata(L, sizeof(WorldHandle))) = WorldHandle{world, world->serial()};
  // No finalizer is given: the handle does not own the world and can be collected at any time.
  set_handle_metatable(L, PHYSICS_WORLD);
}

// Returns the stored pointer without check_live, so the caller must make sure that the world still
// exists before using it. A value of another kind gives null.
PhysicsWorld* to_physics_world(lua_State* L, int index) {
  void* p = module_userdata(L, index, PHYSICS_WORLD);
  return p ? static_cast<WorldHandle*>(p)->world : nullptr;
}

void register_physics_world(LuaEnvironment& env, const Vector<World*>& worlds) {
  static const Function functions[] = {
      {PHYSICS_WORLD, "set_kinematic", world_set_kinematic},
      {PHYSICS_WORLD, "clear_kinematic", world_clear_kinematic},
      {PHYSICS_WORLD, "make_raycast", world_make_raycast},
      {RAYCAST, "__gc", raycast_gc},
      {RAYCAST, "cast", raycast_cast},
      {PHYSICS_WORLD, "overlap", world_overlap},
      {PHYSICS_WORLD, "spawn_sphere", world_spawn_sphere},
      {PHYSICS_WORLD, "spawn_box", world_spawn_box},
      {PHYSICS_WORLD, "destroy", world_destroy},
  };
  // The upvalue is a plain void pointer, hence the const_cast; live_worlds reads it back as const.
  // The address is kept, not a copy, so the list must stay in place for as long as scripts can
  // call these functions.
  add(env, functions, const_cast<Vector<World*>*>(&worlds));
}

void register_actor(LuaEnvironment& env) {
  static const Function functions[] = {
      {"Actor", "collision_disabled", actor_collision_disabled},
      {"Actor", "disable_collision", actor_disable_collision},
      {"Actor", "enable_collision", actor_enable_collision},
      {"Actor", "gravity_disabled", actor_gravity_disabled},
      {"Actor", "disable_gravity", actor_disable_gravity},
      {"Actor", "enable_gravity", actor_enable_gravity},
      {"Actor", "is_static", actor_is_static},
      {"Actor", "is_dynamic", actor_is_dynamic},
      {"Actor", "is_kinematic", actor_is_kinematic},
      {"Actor", "is_physical", actor_is_physical},
      {"Actor", "linear_damping", actor_linear_damping},
      {"Actor", "set_linear_damping", actor_set_linear_damping},
      {"Actor", "angular_damping", actor_angular_damping},
      {"Actor", "set_angular_damping", actor_set_angular_damping},
      {"Actor", "velocity", actor_velocity},
      {"Actor", "set_velocity", actor_set_velocity},
      {"Actor", "angular_velocity", actor_angular_velocity},
      {"Actor", "set_angular_velocity", actor_set_angular_velocity},
      {"Actor", "point_velocity", actor_point_velocity},
      {"Actor", "add_impulse", actor_add_impulse},
      {"Actor", "add_impulse_at", actor_add_impulse_at},
      {"Actor", "add_velocity", actor_add_velocity},
      {"Actor", "add_velocity_at", actor_add_velocity_at},
      {"Actor", "add_torque_impulse", actor_add_torque_impulse},
      {"Actor", "add_angular_velocity", actor_add_angular_velocity},
      {"Actor", "push", actor_push},
      {"Actor", "push_at", actor_push_at},
      {"Actor", "is_sleeping", actor_is_sleeping},
      {"Actor", "wake_up", actor_wake_up},
      {"Actor", "unit", actor_unit},
  };
  add(env, functions);
}

void register_mover(LuaEnvironment& env) {
  static const Function functions[] = {
      {"Mover", "move", mover_move},
      {"Mover", "position", mover_position},
      {"Mover", "set_position", mover_set_position},
      {"Mover", "unit", mover_unit},
      {"Mover", "standing", mover_standing},
      {"Mover", "standing_frames", mover_standing_frames},
      {"Mover", "flying_frames", mover_flying_frames},
  };
  add(env, functions);
}

void load_physics_interface(LuaEnvironment& env, const Vector<World*>& worlds) {
  register_physics_world(env, worlds);
  register_actor(env);
  register_mover(env);
}

}  // namespace tundra
