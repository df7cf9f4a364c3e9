// The Application functions over animation and particle resources.
#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "application/application.h"
#include "application/particle/billboard_visualizer.h"
#include "application/particle/particles_resource.h"
#include "application/rendering/render_interface.h"
#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "engine/material/material_resource.h"
#include "engine/animation/animation_processing.h"
#include "foundation/collection/vector.inl"
#include "foundation/error/captured_errors.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"

namespace tundra {
namespace world_interface {
namespace {

// Registry field: the table of the "particles" names load_raw_particles made online.
constexpr const char* RAW_PARTICLES_KEY = "tundra.world_interface.raw_particles";

// Positions this far apart or more between two keys of bone 0 are a cut.
constexpr f32 CUT_DISTANCE = 1.f;

// The camera animation of argument 1.
const AnimationCurves& camera_animation(lua_State* L) {
  ResourceManager& resources = *app_of(L).resource_manager();
  const IdString64 type("camera_animation");
  const IdString64 name = LuaStack(L, 0).get_id_string64(1);
  if (!resources.can_get(type, name))
    argument_error(L, 1, "Animation not loaded");
  return *static_cast<const AnimationCurves*>(resources.get(type, name));
}

// The key before t of a channel t lies strictly inside: the last key whose time is below t.
template <class V> u32 key_before(const KeyChannel<V>& c, f32 t) {
  u32 lo = 0, hi = c.size() - 1;  // time(lo) < t <= time(hi)
  while (hi - lo > 1) {
    const u32 mid = lo + (hi - lo) / 2;
    if (c.entry(mid).key < t)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

template <class V> bool inside(const KeyChannel<V>& c, f32 t) {
  return c.size() > 1 && t > c.entry(0).key && t < c.entry(c.size() - 1).key;
}

Vector3 lerp(const Vector3& a, const Vector3& b, f32 f) {
  return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f};
}
f32 lerp(f32 a, f32 b, f32 f) { return a + (b - a) * f; }
Quaternion lerp(Quaternion a, const Quaternion& b, f32 f) {
  if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0)
    a = {-a.x, -a.y, -a.z, -a.w};
  Quaternion q = {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f, a.w + (b.w - a.w) * f};
  const f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (n == 0.f)
    return {0, 0, 0, 1};
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// The channel's value at t: the end keys' values outside it, key k's value on a cut, else the
// blend of the keys around t.
template <class V> V sample(const KeyChannel<V>& c, f32 t, bool cut, const V& none) {
  if (c.size() == 0)
    return none;
  if (!inside(c, t))
    return t <= c.entry(0).key ? c.entry(0).value : c.entry(c.size() - 1).value;
  const u32 k = key_before(c, t);
  const auto& a = c.entry(k);
  if (cut)
    return a.value;
  const auto& b = c.entry(k + 1);
  return lerp(a.value, b.value, (t - a.key) / (b.key - a.key));
}

// Whether t lies between two keys of bone 0's positions that are CUT_DISTANCE or more apart.
bool is_cut(const AnimationCurves& curves, f32 t) {
  if (curves._positions.empty() || !inside(curves._positions[0], t))
    return false;
  const PositionChannel& c = curves._positions[0];
  const u32 k = key_before(c, t);
  const Vector3 &a = c.entry(k).value, &b = c.entry(k + 1).value;
  const f32 dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz) >= CUT_DISTANCE;
}

}  // namespace

int get_animation(lua_State* L) {
  const IdString64 name = loaded_name(L, 1, "animation");
  lua_pushlightuserdata(L, app_of(L).resource_manager()->get(IdString64("animation"), name));
  return 1;
}

int sample_camera_animation(lua_State* L) {
  const AnimationCurves& curves = camera_animation(L);
  const lua_Number bone = check_number(L, 2);
  const u32 bones = curves._positions.size() < curves._rotations.size() ? curves._positions.size()
                                                                         : curves._rotations.size();
  if (!(bone >= 0 && bone < lua_Number(bones)) || bone != std::floor(bone))
    argument_error(L, 2, lua_pushfstring(L, "bone %f is outside the animation's %d bones", bone, int(bones)));
  const f32 t = finite_number(L, 3);
  const u32 b = u32(bone);
  const bool cut = is_cut(curves, t);
  LuaStack s(L, 0);
  s.push_vector3(sample(curves._positions[b], t, cut, Vector3{0, 0, 0}));
  s.push_quaternion(sample(curves._rotations[b], t, cut, Quaternion{0, 0, 0, 1}));
  lua_pushnumber(L, b < curves._parameters.size() ? sample(curves._parameters[b], t, cut, 0.f) : 0.f);
  return 3;
}

int camera_animation_bones(lua_State* L) {
  const AnimationCurves& curves = camera_animation(L);
  lua_createtable(L, 0, int(curves._names.size()));
  for (u32 i = 0; i < curves._names.size(); ++i) {
    lua_pushlstring(L, curves._names[i].c_str(), curves._names[i].size());
    lua_pushinteger(L, lua_Integer(i));
    lua_rawset(L, -3);
  }
  return 1;
}

// Whether a billboard of the compiled effect draws with a shader whose vertex stage reads an input
// that its channels do not give: its own, or that of its material in the effect's own material
// resource when that is online. Billboards that may take a material of an own material resource
// that the dependencies only bring are left to that material.
bool shader_misses_input(Application& app, const void* effect, const IdString64& name,
                         const Vector<ResourcePair>& dependencies, char* message, u32 size) {
  const IdString64 material_type("material");
  ResourceManager& resources = *app.resource_manager();
  const bool online = resources.is_online(material_type, name);
  bool brought = false;
  for (const ResourcePair& p : dependencies)
    brought = brought || (p.type == material_type && p.name == name);
  const ShaderLibraryLoader* loader =
      app.render_interface() ? app.render_interface()->shader_library_loader() : nullptr;
  const auto* materials = online ? static_cast<const MaterialResource*>(resources.get(material_type, name)) : nullptr;
  return (online || !brought) && loader &&
         BillboardVisualizer::effect_misses_shader_input(effect, *loader, materials, message, size);
}

int load_raw_particles(lua_State* L) {
  Application& app = app_of(L);
  ResourceManager& resources = *app.resource_manager();
  size_t length;
  check_type(L, 1, LUA_TSTRING);
  const IdString64 name = LuaStack(L, 0).get_id_string64(1);
  const char* source = check_lstring(L, 2, &length);
  check_type(L, 3, LUA_TTABLE);
  TempAllocator ta;
  Vector<ResourcePair> dependencies(ta);
  read_package_table(L, 3, resources, dependencies);
  check_loadable(L, 3, resources, dependencies);

  // A name a package brought online is the package's to unload: only effects made here are
  // replaced.
  const IdString64 type("particles");
  lua_getfield(L, LUA_REGISTRYINDEX, RAW_PARTICLES_KEY);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, RAW_PARTICLES_KEY);
  }
  const int raw = lua_gettop(L);
  lua_pushvalue(L, 1);
  lua_rawget(L, raw);
  const bool made_here = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (resources.is_online(type, name) && !made_here)
    argument_error(L, 1, lua_pushfstring(L, "particles '%s' were loaded by a package", lua_tostring(L, 1)));

  TempAllocator scratch;
  u32 size = 0;
  void* effect = nullptr;
  char message[1024] = "the effect does not compile";
  {
    CapturedErrors errors;
    effect = particles_resource::compile_effect(source, u32(length), scratch, size, lua_tostring(L, 1));
    if (errors.any()) {
      if (effect)
        scratch.deallocate(effect);
      effect = nullptr;
      snprintf(message, sizeof message, "%s", errors.message());
    }
  }
  if (effect && shader_misses_input(app, effect, name, dependencies, message, sizeof message)) {
    scratch.deallocate(effect);
    effect = nullptr;
  }
  if (!effect)
    argument_error(L, 2, message);
  // The dependencies first: damaged data among them refuses the call before anything is set.
  Allocator& a = *default_allocator();
  auto* package = a.make_new<ResourcePackage>(a, resources);
  package->set_checked(true);
  for (const ResourcePair& p : dependencies)
    package->add(p.type, p.name);
  package->load();
  package->flush();
  if (package->refusal()) {
    scratch.deallocate(effect);
    char text[1280];
    snprintf(text, sizeof text, "the dependencies are not loaded%s: %s",
             package->refused_damaged() ? ", their data is damaged" : "", package->refusal());
    a.make_delete(package);
    argument_error(L, 3, text);
  }
  void* resource = particles_resource::make_resource(effect, size);
  scratch.deallocate(effect);
  resources.set(type, name, *default_allocator(), resource);
  app.keep_raw_effect(name);
  lua_pushvalue(L, 1);
  lua_pushboolean(L, 1);
  lua_rawset(L, raw);

  app.add_script_package(package);
  push_resource_package(L, package);
  return 1;
}

}  // namespace world_interface
}  // namespace tundra
