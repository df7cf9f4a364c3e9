/*
 * Gives Lua two proximity tests on units: a grid index of spheres kept between calls, and a
 * one-off sweep for touching pairs. A grid lives on the default allocator behind a userdata that
 * holds just its pointer; the methods fetch it from argument 1, check the other arguments against
 * its cell size and live ids, and then change or search it. The sweep keeps no state: it gathers
 * the units' root positions, picks an axis and writes out index pairs. Arguments are checked
 * before scratch memory is opened, since a Lua error can leave a function without running
 * destructors.
 */
#include "application/script/interface/if_ai.h"

#include <lua.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "engine/ai/broadphase.h"
#include "engine/ai/sphere_prune.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/profiler/thread_profiler.h"

namespace tundra {
namespace {

// Names both the script module and the handle's metatable, so creation, check_handle and
// registration must all use it.
const char* const BROADPHASE = "Broadphase";
// Grids sized for more items than this gain nothing.
constexpr f64 MAX_EXPECTED_ITEMS = 1e9;

Broadphase& broadphase_argument(lua_State* L) {
  Broadphase* b = *static_cast<Broadphase**>(check_handle(L, 1, BROADPHASE));
  // The slot is null once broadphase_gc has run, though the script may still hold the handle.
  if (!b)
    argument_error(L, 1, "the Broadphase was freed");
  return *b;
}

Vector3 finite_vector3(lua_State* L, int index) { return LuaStack(L, 0).get_finite_vector3(index); }

// A radius no larger than the broadphase's maximum, half its cell.
f32 radius_argument(lua_State* L, int index, const Broadphase& b) {
  const f64 r = check_number(L, index);
  const f64 max = f64(b.cell_size()) / 2;
  // Written as a negated range so that NaN is refused too. With a cell of 10 the maximum is 5: a
  // radius of 5 passes, 5.1 does not.
  if (!(r >= 0 && r <= max))
    argument_error(L, index, lua_pushfstring(L, "radius %f outside [0, %f]", r, max));
  return f32(r);
}

// The grid cells of the sphere's square must be computable.
void check_reach(lua_State* L, int index, const Broadphase& b, const Vector3& p, f32 radius) {
  // With a cell of 10, x = 25 and radius 5 give edges 2 and 3. With a cell of 0.1, x = 3e38 is a
  // finite float but its edge, 3e39, is not. The z is left out, as the cells divide only x and y.
  const f32 k = 1.0f / b.cell_size();
  const f32 edges[] = {(p.x - radius) * k, (p.x + radius) * k, (p.y - radius) * k, (p.y + radius) * k};
  for (f32 e : edges) {
    if (!std::isfinite(e))
      argument_error(L, index, "position out of the broadphase's reach");
  }
}

i32 id_argument(lua_State* L, const Broadphase& b) {
  const f64 n = check_number(L, 2);
  // The order matters: the range test, which NaN fails, comes before the casts because converting
  // an out-of-range double to i32 is undefined. The floor test refuses 2.5, which would otherwise
  // pass as item 2.
  if (!(n >= 0 && n < 2147483648.0) || n != std::floor(n) || !b.is_live(i32(n)))
    argument_error(L, 2, lua_pushfstring(L, "no item %f in the broadphase", n));
  return i32(n);
}

int broadphase_gc(lua_State* L);

int broadphase_new(lua_State* L) {
  const f64 max_radius = check_number(L, 1);
  const f64 expected = check_number(L, 2);
  // The broadphase keeps the radius as a float: a positive double that the float rounds to zero
  // (1e-50) is no radius either.
  if (!(max_radius > 0) || !(f32(max_radius) > 0) || !std::isfinite(f32(max_radius * 2)))
    argument_error(L, 1, "positive finite maximum radius expected");
  if (!(expected >= 0 && expected <= MAX_EXPECTED_ITEMS))
    argument_error(L, 2, "expected item count outside [0, 1e9]");
  Broadphase** slot = static_cast<Broadphase**>(lua_newuserdata(L, sizeof(Broadphase*)));
  *slot = nullptr;
  // The slot is already null when the handle gets its finalizer, so a collection at this point
  // finds nothing to delete. The Broadphase is made after the last Lua call that could raise, so
  // no error can leave it without an owner.
  set_handle_metatable(L, BROADPHASE, broadphase_gc);
  *slot = default_allocator()->make_new<Broadphase>(*default_allocator(), f32(max_radius), i32(expected));
  return 1;
}

int broadphase_gc(lua_State* L) {
  Broadphase** slot = static_cast<Broadphase**>(check_handle(L, 1, BROADPHASE));
  if (*slot) {
    // Clearing the slot afterwards makes a second call harmless and lets the other methods report
    // the grid as freed.
    default_allocator()->make_delete(*slot);
    *slot = nullptr;
  }
  return 0;
}

int broadphase_add(lua_State* L) {
  Broadphase& b = broadphase_argument(L);
  Unit* unit = LuaStack(L, 0).get_unit(2);
  if (!unit)
    return luaL_error(L, "Accessing a deleted unit.");
  const Vector3 position = finite_vector3(L, 3);
  const f32 radius = radius_argument(L, 4, b);
  // The reach depends on position and radius together, so it is checked once both are read; the
  // error names the position. The item stores the unit's reference value, not its address.
  check_reach(L, 3, b, position, radius);
  lua_pushnumber(L, b.add(unit->_reference.value(), position, radius));
  return 1;
}

int broadphase_move(lua_State* L) {
  Broadphase& b = broadphase_argument(L);
  const i32 id = id_argument(L, b);
  const Vector3 position = finite_vector3(L, 3);
  // A move keeps the radius given at add, so the new position is tested with that one. The id must
  // have been checked before item(id) is read.
  check_reach(L, 3, b, position, b.item(id).radius);
  b.move(id, position);
  return 0;
}

int broadphase_remove(lua_State* L) {
  Broadphase& b = broadphase_argument(L);
  b.remove(id_argument(L, b));
  return 0;
}

int broadphase_query(lua_State* L) {
  Broadphase& b = broadphase_argument(L);
  const Vector3 centre = finite_vector3(L, 2);
  const f32 radius = radius_argument(L, 3, b);
  check_reach(L, 2, b, centre, radius);
  check_type(L, 4, LUA_TTABLE);
  TempAllocator scratch;
  Vector<Broadphase::Item> items(scratch);
  b.query(centre, radius, items);
  // Squared distances sort like distances without a square root. Very distant items may overflow
  // to infinity and tie, but finite positions give no NaN, which would break the ordering
  // std::sort relies on.
  auto distance = [&](const Broadphase::Item& i) {
    const f32 dx = i.position.x - centre.x, dy = i.position.y - centre.y, dz = i.position.z - centre.z;
    return dx * dx + dy * dy + dz * dz;
  };
  std::sort(items.begin(), items.end(),
            [&](const Broadphase::Item& a, const Broadphase::Item& c) { return distance(a) < distance(c); });
  LuaStack s(L, 0);
  for (u32 i = 0; i < items.size(); ++i) {
    s.push_unit_reference(UnitReference(u32(items[i].user)));
    lua_rawseti(L, 4, i32(i) + 1);
  }
  // The caller must go by this count, not the table's length: slots past it are not cleared. If an
  // earlier query filled five slots and this one finds two, slots 3 to 5 keep their old
  // references.
  lua_pushnumber(L, items.size());
  return 1;
}

int find_intersecting_units(lua_State* L) {
  check_type(L, 1, LUA_TTABLE);
  const f64 radius = check_number(L, 2);
  // Tested as a float, the type the sweep takes: 1e39 is finite as a double but not as a float.
  if (!std::isfinite(f32(radius)) || radius < 0)
    argument_error(L, 2, "finite non-negative radius expected");
  const i32 n = i32(lua_objlen(L, 1));
  LuaStack s(L, 0);
  // Every element is checked before anything is allocated or a scope opened.
  for (i32 i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    if (lua_type(L, -1) != LUA_TLIGHTUSERDATA)
      argument_error(L, 1, lua_pushfstring(L, "element %d: Unit expected, got %s", i, s.kind_name(-1)));
    const Unit* unit = s.get_unit(-1);
    if (!unit)
      luaL_error(L, "Accessing a deleted unit.");
    // A unit placed past the float range (through a link, whose sum overflows) has no place to
    // compare.
    const SceneGraph& graph = unit->_scene_graph;
    if (graph.node_count() && !(std::isfinite(graph.world[0].v[12]) && std::isfinite(graph.world[0].v[13]) &&
                                std::isfinite(graph.world[0].v[14])))
      argument_error(L, 1, lua_pushfstring(L, "element %d: the unit's position is not finite", i));
    lua_pop(L, 1);
  }
  lua_createtable(L, 0, 0);
  ProfilerScope scope("find_intersecting_units");
  scope.step("setup");
  TempAllocator scratch;
  Vector<Vector3> centres(scratch);
  centres.resize(u32(n));
  Vector3 low{FLT_MAX, FLT_MAX, FLT_MAX}, high{-FLT_MAX, -FLT_MAX, -FLT_MAX};
  // The first pass has vetted each element and the raw reads run no metamethods, so the unit is
  // dereferenced without another null check.
  for (i32 i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    const Unit& unit = *s.get_unit(-1);
    lua_pop(L, 1);
    const SceneGraph& graph = unit._scene_graph;
    // Elements 12 to 14 of the root's world matrix are its translation. A unit without nodes
    // counts as standing at the origin.
    const Vector3 c = graph.node_count() ? Vector3{graph.world[0].v[12], graph.world[0].v[13], graph.world[0].v[14]}
                                         : Vector3{0, 0, 0};
    centres[u32(i - 1)] = c;
    low = {std::fmin(low.x, c.x), std::fmin(low.y, c.y), std::fmin(low.z, c.z)};
    high = {std::fmax(high.x, c.x), std::fmax(high.y, c.y), std::fmax(high.z, c.z)};
  }
  // Extents of 10 in x and 40 in y choose axis 1; a tie, or an empty list, chooses x.
  const i32 axis = high.y - low.y > high.x - low.x ? 1 : 0;
  scope.step("prune");
  Vector<SpherePair> pairs(scratch);
  sphere_prune(centres, f32(radius), axis, pairs);
  scope.step("writeout");
  // Pair k fills slots 2k + 1 and 2k + 2. The values index centres from zero, so a first pair of
  // the list's elements 1 and 3 is written as 0, 2.
  for (u32 k = 0; k < pairs.size(); ++k) {
    lua_pushnumber(L, pairs[k].first);
    lua_rawseti(L, -2, i32(2 * k + 1));
    lua_pushnumber(L, pairs[k].second);
    lua_rawseti(L, -2, i32(2 * k + 2));
  }
  return 1;
}

}  // namespace

void register_broadphase(LuaEnvironment& env) {
  env.add_module_metamethod(BROADPHASE, "__call", broadphase_new);
  env.add_module_function(BROADPHASE, "__gc", broadphase_gc);
  env.add_module_function(BROADPHASE, "add", broadphase_add);
  env.add_module_function(BROADPHASE, "move", broadphase_move);
  env.add_module_function(BROADPHASE, "remove", broadphase_remove);
  env.add_module_function(BROADPHASE, "query", broadphase_query);
}

void load_ai_interface(LuaEnvironment& env) {
  register_broadphase(env);
  env.add_module_function("AI", "find_intersecting_units", find_intersecting_units);
}

}  // namespace tundra
