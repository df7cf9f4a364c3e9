// "World".
#include <lua.hpp>

#include <cstring>

#include "application/application.h"
#include "application/gui/gui_world.h"
#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_world.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/shader_library_loader.h"
#include "application/script/interface/if_physics.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "application/world/unit.h"
#include "application/world/unit_checks.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "engine/renderer/line_object.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/collection/vector.inl"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {
using namespace world_interface;
namespace {

// Gives Lua scripts their functions on a world: units, particles, sounds, guis, line objects and
// the frame update. A call takes the world from argument 1, checks the other arguments, hands them
// to the world or its particle, sound or gui world, and returns to Lua the number of results it
// pushed. Units go to scripts as references, guis and line objects as pointers, and effects and
// sounds as plain number ids. The checks come before the engine is changed, so a refused call
// leaves nothing half done. This relies on argument_error not returning: the code after a failed
// check uses the value as if it were good.
constexpr Quaternion NO_ROTATION = {0, 0, 0, 1};

// The live unit of the argument, which must be one of the world's.
Unit& unit_argument(lua_State* L, World& world, int index) {
  // The reference is looked up on every call, so a unit destroyed since the script got its
  // reference shows up here as null and not as a dangling pointer.
  Unit* unit = LuaStack(L, 0).get_unit(index);
  if (!unit)
    argument_error(L, index, "Accessing a deleted unit.");
  // The callers hand the unit to functions of this very world, so a live unit of another world has
  // to be stopped here.
  if (unit->_world != &world)
    argument_error(L, index, "the unit is not one of this world's");
  return *unit;
}

// A node index of the unit's graph.
u32 node_argument(lua_State* L, const Unit& unit, int index) {
  // The range test is written as a negated "inside" so that NaN, for which every comparison is
  // false, is refused too. It also comes before the cast, because converting a double outside
  // u32's range is undefined. The last test refuses fractions: 2.5 becomes 2, and 2 differs from
  // 2.5. With 3 nodes, 0, 1 and 2 pass and 3 is refused.
  const lua_Number n = check_number(L, index);
  if (!(n >= 0 && n < lua_Number(unit._scene_graph.node_count())) || n != lua_Number(u32(n)))
    argument_error(L, index, lua_pushfstring(L, "node %f is outside the unit's %d nodes", n,
                                            int(unit._scene_graph.node_count())));
  return u32(n);
}

// A unit that cannot be made now (unit_can_be_made: its meshes draw with a material its material
// resource lacks or a shader that cannot draw them, or its physics names what the properties do
// not define) is refused, naming the unit and what it lacks.
void check_buildable(lua_State* L, World& world, IdString64 name) {
  ResourceManager& resources = *world.resource_manager();
  const auto& unit = *static_cast<const UnitResource*>(resources.get(IdString64("unit"), name));
  const IdString64 material_type("material");
  // A unit need not have a material resource of its own name. Null tells unit_can_be_made that
  // there is none.
  const MaterialResource* materials =
      resources.can_get(material_type, name) ? static_cast<const MaterialResource*>(resources.get(material_type, name))
                                             : nullptr;
  const Application* app = script_application(L);
  // Without an application or a render interface there is no shader loader, and unit_can_be_made
  // gets null for it.
  const ShaderLibraryLoader* shaders =
      app && app->render_interface() ? app->render_interface()->shader_library_loader() : nullptr;
  char reason[320];
  // unit_can_be_made writes its explanation into `reason`; lua_pushfstring copies that text into a
  // Lua string, so the message does not depend on this stack buffer.
  if (!unit_can_be_made(unit, materials, shaders, reason, sizeof reason))
    argument_error(L, 2, lua_pushfstring(L, "unit '%s': %s", lua_tostring(L, 2), reason));
}

int spawn_unit(lua_State* L) {
  World& world = world_argument(L, 1);
  const IdString64 name = loaded_name(L, 2, "unit");
  check_buildable(L, world, name);
  Vector3 position = {0, 0, 0};
  Quaternion rotation = NO_ROTATION;
  // The arguments are optional from the end only: a rotation can be given only after a position.
  // With the name alone the unit starts at the origin, unrotated.
  const int n = lua_gettop(L);
  if (n >= 3)
    position = finite_vector3(L, 3);
  if (n >= 4)
    rotation = finite_quaternion(L, 4);
  // A mover's capsule must lie within the float range where it starts.
  const auto* resource = static_cast<const UnitResource*>(world.resource_manager()->get(IdString64("unit"), name));
  if (!resource->movers.empty() && !physics_rules::mover_fits_at(position))
    argument_error(L, 3, lua_pushfstring(L, "unit '%s' has a mover: a position %s expected", lua_tostring(L, 2),
                                         physics_rules::MOVER_PLACE_RANGE));
  // Tested before the spawn, so that a full reference table gives the script an error of its own
  // and no unit is begun that could not get a reference.
  if (UnitReference::count() >= i32(UnitReference::MAX_UNITS))
    luaL_error(L, "spawn_unit: all %d unit references are taken", int(UnitReference::MAX_UNITS));
  Unit* unit = world.spawn_unit(name, pose_of(rotation, position));
  if (!unit)
    argument_error(L, 2, lua_pushfstring(L, "unit '%s' was not spawned", lua_tostring(L, 2)));
  // The script gets the reference and not the pointer, which is what lets unit_argument notice
  // later that the unit is gone.
  LuaStack(L, 0).push_unit_reference(unit->_reference);
  return 1;
}

int destroy_unit(lua_State* L) {
  World& world = world_argument(L, 1);
  world.destroy_unit(&unit_argument(L, world, 2));
  return 0;
}

// The world's frame, its event callbacks running in the calling environment; the Application's
// frame time when no step is given.
int update(lua_State* L) {
  World& world = world_argument(L, 1);
  // An explicit nil counts as no step. A step of 0 is accepted, a negative one is not.
  const f32 dt = lua_isnoneornil(L, 2) ? app_of(L).delta_time() : non_negative_number(L, 2);
  // The update runs script callbacks, and one of them could call World.update on the same world
  // again; that nested call is refused here, before any state is delivered.
  if (world_updating(&world))
    argument_error(L, 1, "World is updating");
  // An update not yet rendered goes to the render thread before the next one is written: a world
  // updated frame after frame without a render would otherwise pile its state up for good.
  if (world.state_reflection()->updates_in_set() > 0)
    app_of(L).render_interface()->deliver_world_state(&world, world.time(), world.delta_time());
  // The scope must stay a named variable: it then lives until the function returns and covers the
  // whole of world.update. An unnamed temporary would end with its own statement.
  const WorldUpdateScope updating(L, &world);
  world.update(&LuaEnvironment::of(L), dt);
  return 0;
}

int time(lua_State* L) {
  lua_pushnumber(L, world_argument(L, 1).time());
  return 1;
}

int delta_time(lua_State* L) {
  lua_pushnumber(L, world_argument(L, 1).delta_time());
  return 1;
}

int physics_world(lua_State* L) {
  push_physics_world(L, world_argument(L, 1).physics_world());
  return 1;
}

int create_line_object(lua_State* L) {
  LuaStack(L, 0).push_pointer(world_argument(L, 1).create_line_object());
  return 1;
}

int destroy_line_object(lua_State* L) {
  World& world = world_argument(L, 1);
  LineObject& object = object_argument<LineObject>(L, 2);
  if (!world.line_object_manager().owns(&object))
    argument_error(L, 2, "the line object is not one of this world's");
  world.destroy_line_object(&object);
  return 0;
}

int units(lua_State* L) {
  const Vector<Unit*>& list = world_argument(L, 1).units();
  // The table is a snapshot: units spawned or destroyed later do not change it. A world without
  // units gives an empty table, not nil.
  lua_createtable(L, int(list.size()), 0);
  LuaStack s(L, 0);
  for (u32 i = 0; i < list.size(); ++i) {
    s.push_unit_reference(list[i]->_reference);
    // The reference just pushed is on top and the table below it, hence -2; lua_rawseti pops the
    // reference again. Lua arrays start at 1, so list[0] goes to index 1.
    lua_rawseti(L, -2, int(i + 1));
  }
  return 1;
}

int link_unit(lua_State* L) {
  World& world = world_argument(L, 1);
  Unit& parent = unit_argument(L, world, 3);
  const u32 node = node_argument(L, parent, 4);
  Unit& child = unit_argument(L, world, 2);
  // Walks from the parent up to its root. Meeting the child on the way means the link would close
  // a ring, and a walk like this one would then never end. Example: with B linked to A, linking A
  // to B visits B, then A, and is refused. The first step, where u is still the parent itself,
  // catches a unit linked to itself.
  for (const Unit* u = &parent; u; u = u->_parent)
    if (u == &child)
      argument_error(L, 3, u == &parent ? "a unit cannot be linked to itself" : "the parent is linked below the unit");
  world.link_unit(&child, &parent, node);
  return 0;
}

int unlink_unit(lua_State* L) {
  World& world = world_argument(L, 1);
  // A unit that has no parent is not refused here; it reaches world.unlink_unit like any other.
  world.unlink_unit(&unit_argument(L, world, 2));
  return 0;
}

int create_particles(lua_State* L) {
  World& world = world_argument(L, 1);
  const IdString64 name = loaded_name(L, 2, "particles");
  const Vector3 position = finite_vector3(L, 3);
  const Quaternion rotation = lua_gettop(L) >= 4 ? finite_quaternion(L, 4) : NO_ROTATION;
  // An effect whose billboards' channels miss an input of their shader would end the engine at
  // its first draw. Billboards that may take a material of the effect's own material resource
  // are left to it.
  Application& app = app_of(L);
  const ShaderLibraryLoader* loader =
      app.render_interface() ? app.render_interface()->shader_library_loader() : nullptr;
  char message[256];
  ResourceManager& resources = *app.resource_manager();
  const IdString64 material_type("material");
  const auto* materials = resources.is_online(material_type, name)
                              ? static_cast<const MaterialResource*>(resources.get(material_type, name))
                              : nullptr;
  if (loader && BillboardVisualizer::effect_misses_shader_input(resources.get(IdString64("particles"), name), *loader,
                                                                materials, message, sizeof message))
    argument_error(L, 2, lua_pushfstring(L, "particles '%s': %s", lua_tostring(L, 2), message));
  // The effects running at once share one bound of memory, whatever each may hold.
  u64 needed = 0;
  // can_create also reports the bytes the effect needs through `needed`. The message rounds needed
  // and used bytes up to whole MiB, so that one byte reads as 1 and not as 0: (1 + 1048575) >> 20
  // is 1, and 1048577 bytes read as 2.
  if (!world.particle_world()->can_create(name, needed))
    argument_error(L, 2, lua_pushfstring(L, "particles '%s' need %d MiB for their particles, and the effects running "
                                           "hold %d of the %d MiB they may together: destroy some first",
                                        lua_tostring(L, 2), int((needed + (1 << 20) - 1) >> 20),
                                        int((ParticleWorld::storage_bytes_in_use() + (1 << 20) - 1) >> 20),
                                        int(ParticleWorld::MAX_STORAGE_BYTES >> 20)));
  lua_pushinteger(L, lua_Integer(world.particle_world()->create_particles(name, pose_of(rotation, position))));
  return 1;
}

u32 id_argument(lua_State* L, int index) {
  const lua_Number n = check_number(L, index);
  // 4294967295 is 2^32 - 1, the largest u32, and a double holds it exactly. As in node_argument,
  // NaN fails the negated range test, the cast runs only on values in range, and 1.5 is refused as
  // it does not survive the cast.
  if (!(n >= 0 && n <= 4294967295.0) || n != lua_Number(u32(n)))
    argument_error(L, index, "id must be a whole number from 0 to 2^32 - 1");
  return u32(n);
}

int destroy_particles(lua_State* L) {
  World& world = world_argument(L, 1);
  // Only the form of the id is checked. Whether an effect with that id still runs is left to the
  // particle world.
  world.particle_world()->destroy_particles(id_argument(L, 2));
  return 0;
}

int link_particles(lua_State* L) {
  World& world = world_argument(L, 1);
  Unit& unit = unit_argument(L, world, 3);
  const u32 node = node_argument(L, unit, 4);
  const char* policy_name = check_string(L, 6);
  // This start value never decides anything: a known name sets the policy below and an unknown one
  // raises an error.
  LinkPolicy policy = LinkPolicy::DESTROY;
  if (strcmp(policy_name, "destroy") == 0)
    policy = LinkPolicy::DESTROY;
  else if (strcmp(policy_name, "stop") == 0)
    policy = LinkPolicy::STOP;
  else if (strcmp(policy_name, "unlink") == 0)
    policy = LinkPolicy::UNLINK;
  else
    argument_error(L, 6, "Unknown particle link policy.");
  const Matrix4x4 local = finite_matrix4x4(L, 5);
  const u32 id = id_argument(L, 2);
  world.particle_world()->link_particles(id, node, unit._scene_graph, local, policy);
  return 0;
}

// The identity pose moved to the position.
Matrix4x4 placed_at(const Vector3& p) { return pose_of(NO_ROTATION, p); }

int play_sound(lua_State* L) {
  World& world = world_argument(L, 1);
  const IdString64 name = loaded_name(L, 2, "wav");
  const int n = lua_gettop(L);
  // A nil loop is allowed, so that a script can give a range or position without choosing to loop.
  // Range and position have no such exception: once the call has an argument 4 or 5, it is read as
  // a number or a vector.
  const bool loop = n >= 3 && !lua_isnil(L, 3) ? LuaStack(L, 0).get_bool(3) : false;
  const f32 range = n >= 4 ? positive_number(L, 4) : 0.f;
  const Vector3 position = n >= 5 ? finite_vector3(L, 5) : Vector3{0, 0, 0};
  const auto* wav = static_cast<const WavResource*>(world.resource_manager()->get(IdString64("wav"), name));
  SoundWorld& sound = *world.sound_world();
  // All arguments have been read by now. Starting the sound earlier would leave it playing, with
  // its id lost to the script, when a later argument is refused.
  const u32 id = sound.play(*wav, loop);
  if (n >= 4)
    sound.set_range(id, range);
  if (n >= 5)
    sound.set_position(id, placed_at(position));
  lua_pushinteger(L, lua_Integer(id));
  return 1;
}

int stop_sound(lua_State* L) {
  world_argument(L, 1).sound_world()->stop(id_argument(L, 2));
  return 0;
}

int set_listener(lua_State* L) {
  World& world = world_argument(L, 1);
  world.sound_world()->set_listener(finite_matrix4x4(L, 2));
  return 0;
}

int set_sound_position(lua_State* L) {
  World& world = world_argument(L, 1);
  const u32 id = id_argument(L, 2);
  // A sound's place is passed as a full matrix, of which a script sets only the translation here;
  // the rotation is the identity.
  world.sound_world()->set_position(id, placed_at(finite_vector3(L, 3)));
  return 0;
}

int set_sound_range(lua_State* L) {
  World& world = world_argument(L, 1);
  const u32 id = id_argument(L, 2);
  world.sound_world()->set_range(id, positive_number(L, 3));
  return 0;
}

int set_sound_volume(lua_State* L) {
  World& world = world_argument(L, 1);
  const u32 id = id_argument(L, 2);
  world.sound_world()->set_volume(id, non_negative_number(L, 3));
  return 0;
}

int link_sound(lua_State* L) {
  World& world = world_argument(L, 1);
  const u32 id = id_argument(L, 2);
  Unit& unit = unit_argument(L, world, 3);
  const u32 node = node_argument(L, unit, 4);
  // The cast to i32 keeps the value, as node_argument has already bound the index to the unit's
  // node count.
  world.sound_world()->link_sound(id, unit._reference, i32(node), &unit._scene_graph);
  return 0;
}

// The options of a gui from argument `first` on; `screen` allows the screen-only ones.
void read_gui_options(lua_State* L, World& world, int first, bool screen, GuiSettings& settings,
                      Vector<const MaterialResource*>& materials) {
  const int n = lua_gettop(L);
  for (int at = first; at <= n; ++at) {
    // lua_tostring would turn a number into a string in place on the stack, so the type is tested
    // first. An argument that is no string matches no option and ends in the error below.
    const char* option = lua_type(L, at) == LUA_TSTRING ? lua_tostring(L, at) : "";
    if (screen && strcmp(option, "scale") == 0) {
      settings.scale_x = finite_number(L, at + 1);
      settings.scale_y = finite_number(L, at + 2);
      // Skips the two values just read; the loop's own step then moves past the option name. With
      // "scale" at 4, its values are at 5 and 6, `at` becomes 6 and the next option is read at 7.
      at += 2;
    } else if (strcmp(option, "immediate") == 0) {
      settings.immediate = true;
    } else if (screen && strcmp(option, "dock_right") == 0) {
      settings.dock_right = true;
    } else if (screen && strcmp(option, "dock_top") == 0) {
      settings.dock_top = true;
    } else if (strcmp(option, "material") == 0) {
      const IdString64 name = loaded_name(L, at + 1, "material");
      // The option may be repeated: each material is appended, in the order given, and duplicates
      // are kept.
      materials.push_back(static_cast<const MaterialResource*>(world.resource_manager()->get(IdString64("material"), name)));
      ++at;
    } else {
      argument_error(L, at, "Bad argument to create_gui");
    }
  }
}

int create_screen_gui(lua_State* L) {
  World& world = world_argument(L, 1);
  GuiSettings settings;
  settings.screen = true;
  i32 width = 0, height = 0;
  app_of(L).render_interface()->back_buffer_size(width, height);
  settings.screen_width = f32(width);
  settings.screen_height = f32(height);
  settings.width = settings.height = 100.f;
  int first = 2;
  // A position is taken only if argument 2 is a number and at least one more follows; the options
  // then start at 4. For a call with the world and a single number, the options start at 2, and
  // read_gui_options refuses that number.
  if (lua_gettop(L) > 2 && lua_type(L, 2) == LUA_TNUMBER) {
    settings.position_x = finite_number(L, 2);
    settings.position_y = finite_number(L, 3);
    first = 4;
  }
  TempAllocator ta;
  // The list lives only until this function returns, so create_gui has to take what it needs from
  // it during the call.
  Vector<const MaterialResource*> materials(ta);
  read_gui_options(L, world, first, true, settings, materials);
  LuaStack(L, 0).push_pointer(world.gui_world()->create_gui(settings, materials));
  return 1;
}

int create_world_gui(lua_State* L) {
  World& world = world_argument(L, 1);
  GuiSettings settings;
  settings.screen = false;
  settings.pose = finite_matrix4x4(L, 2);
  settings.width = positive_number(L, 3);
  settings.height = positive_number(L, 4);
  TempAllocator ta;
  Vector<const MaterialResource*> materials(ta);
  // Arguments 2 to 4 are the pose, width and height, all required, so options start at 5. With
  // `screen` false, "scale", "dock_right" and "dock_top" are refused as bad arguments.
  read_gui_options(L, world, 5, false, settings, materials);
  LuaStack(L, 0).push_pointer(world.gui_world()->create_gui(settings, materials));
  return 1;
}

int destroy_gui(lua_State* L) {
  World& world = world_argument(L, 1);
  Gui& gui = object_argument<Gui>(L, 2);
  // The pointer comes from the script and may be a gui of another world, which this gui world must
  // not destroy.
  if (!world.gui_world()->owns(&gui))
    argument_error(L, 2, "the gui is not one of this world's");
  world.gui_world()->destroy_gui(&gui);
  return 0;
}

int debug_camera_pose(lua_State* L) {
  LuaStack(L, 0).push_matrix4x4(world_argument(L, 1)._render_camera_pose);
  return 1;
}

int clear_permanent_lines(lua_State* L) {
  // The lines cleared are those in the world's particle_lines(); line objects made with
  // create_line_object are not touched by this call.
  world_argument(L, 1).particle_lines().reset();
  return 0;
}

}  // namespace

void register_world(LuaEnvironment& env, Application&) {
  // A function is visible to scripts only through its entry here; the count is derived from the
  // table, so adding a row is enough. The Application parameter is not used, because the functions
  // find the application through their Lua state when called.
  static const ScriptFunction functions[] = {
      {"World", "spawn_unit", spawn_unit},
      {"World", "destroy_unit", destroy_unit},
      {"World", "update", update},
      {"World", "time", time},
      {"World", "delta_time", delta_time},
      {"World", "physics_world", physics_world},
      {"World", "create_line_object", create_line_object},
      {"World", "destroy_line_object", destroy_line_object},
      {"World", "units", units},
      {"World", "link_unit", link_unit},
      {"World", "unlink_unit", unlink_unit},
      {"World", "create_particles", create_particles},
      {"World", "destroy_particles", destroy_particles},
      {"World", "link_particles", link_particles},
      {"World", "play_sound", play_sound},
      {"World", "stop_sound", stop_sound},
      {"World", "set_listener", set_listener},
      {"World", "set_sound_position", set_sound_position},
      {"World", "set_sound_range", set_sound_range},
      {"World", "set_sound_volume", set_sound_volume},
      {"World", "link_sound", link_sound},
      {"World", "create_screen_gui", create_screen_gui},
      {"World", "create_world_gui", create_world_gui},
      {"World", "destroy_gui", destroy_gui},
      {"World", "debug_camera_pose", debug_camera_pose},
      {"World", "clear_permanent_lines", clear_permanent_lines},
  };
  register_functions(env, functions, sizeof functions / sizeof functions[0]);
}

}  // namespace tundra
