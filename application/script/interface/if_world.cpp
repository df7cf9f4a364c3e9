/*
 * Gives Lua scripts their functions for worlds, resource packages, viewports, render settings,
 * materials and console messages, and holds the argument checks these bindings share. Loading the
 * interface stores the Application and an empty table of world values in the Lua registry; a bound
 * function fetches the Application from there, checks its arguments, then calls the engine. World
 * and package values wrap raw pointers, which are compared with the Application's current lists
 * before being followed. A world's values are listed by push_world, so that release_world can null
 * them. Errors are raised through Lua and do not return, so checks come before changes.
 */
#include "application/script/interface/if_world.h"

#include <lua.hpp>

#include <cmath>
#include <algorithm>
#include <cstdio>

#include "application/application.h"
#include "application/command_line.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/shader_library_loader.h"
#include "application/resource_users.h"
#include "application/script/interface/if_gui.h"
#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world_unit.h"
#include "application/script/lua_environment.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/viewport.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/collection/vector.inl"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/network/console_server.h"
#include "foundation/error/captured_errors.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/window/window.h"

namespace tundra {
using namespace world_interface;
namespace {

// Registry field of the Application the interface was loaded with.
constexpr const char* APPLICATION_KEY = "tundra.world_interface.application";
// Registry field of the World values handed out: for each world (a light userdata key), a table
// whose weak keys are its World userdata, cleared when the world is released.
constexpr const char* WORLD_VALUES_KEY = "tundra.world_interface.world_values";

// Worlds whose update runs now, innermost last; main thread only.
constexpr u32 MAX_NESTED_UPDATES = 16;
World* g_updating[MAX_NESTED_UPDATES];
// Entries of g_updating below this count are live. WorldUpdateScope raises and lowers it, and
// world_updating searches up to it.
u32 g_updating_count = 0;

// The root table counts as depth 1, so 32 tables inside one another convert and the 33rd raises an
// error. The limit also ends the walk of a table that contains itself.
constexpr u32 MAX_CONSOLE_DEPTH = 32;

// ---------------------------------------------------------------------------------------------
// Application

int new_world(lua_State* L) {
  push_world(L, app_of(L).new_world());
  return 1;
}

// Pushes the table of the world's values in the registry (nil when it has none).
void push_world_values(lua_State* L, World* world) {
  // Leaves one value on the stack: the rawget replaces the key with what it finds, and the remove
  // drops the outer table from under it.
  lua_getfield(L, LUA_REGISTRYINDEX, WORLD_VALUES_KEY);
  lua_pushlightuserdata(L, world);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

int release_world(lua_State* L) {
  World& world = world_argument(L, 1);
  // Refused for a world anywhere in the stack of running updates, since the code further up the
  // call still works on it.
  if (world_updating(&world))
    argument_error(L, 1, "World is updating");
  // From here on `world` serves only as an address, the key under which its values are listed; its
  // memory is not read again.
  app_of(L).release_world(&world);
  // Every value of the world forgets it: a world made later at the same address is not theirs.
  push_world_values(L, &world);
  // Each key is a World userdata, still alive in some script or not yet collected. Writing null
  // through its pointer changes the userdata's contents, not the table, so the lua_next walk stays
  // valid.
  if (lua_istable(L, -1))
    for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1))
      *static_cast<World**>(lua_touserdata(L, -2)) = nullptr;
  lua_pop(L, 1);
  // Drops the whole list as well, so a later world at this address starts with a new table in
  // push_world.
  lua_getfield(L, LUA_REGISTRYINDEX, WORLD_VALUES_KEY);
  lua_pushlightuserdata(L, &world);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 0;
}

// Builds a new Lua array on each call, with the world at C++ index 0 placed at Lua index 1. The
// elements are new userdata too, each listed by push_world so that releasing the world nulls it.
int worlds(lua_State* L) {
  const Vector<World*>& list = app_of(L).worlds();
  lua_createtable(L, int(list.size()), 0);
  for (u32 i = 0; i < list.size(); ++i) {
    push_world(L, list[i]);
    lua_rawseti(L, -2, int(i + 1));
  }
  return 1;
}

// Whether the camera is one of the world's units' cameras.
bool world_has_camera(const World& world, const Camera* camera) {
  // Compares addresses alone and goes through the cameras of the world's units, so a camera
  // belonging to another world's unit is not found.
  for (const Unit* unit : world.units())
    for (const Camera* c : unit->_cameras)
      if (c == camera)
        return true;
  return false;
}

int render_world(lua_State* L) {
  Application& app = app_of(L);
  World& world = world_argument(L, 1);
  Camera& camera = object_argument<Camera>(L, 2);
  if (!world_has_camera(world, &camera))
    argument_error(L, 2, "the camera is not one of this world's");
  // The renderer is given the camera's handle rather than the camera, so one without a handle
  // cannot be drawn with.
  if (camera.state.handle == RenderStateObject::NOT_INITIALIZED)
    argument_error(L, 2, "the camera has no render side");
  u32 viewport = RenderStateObject::NOT_INITIALIZED;
  // Counts the arguments passed, so an explicit nil in third place is checked as a viewport and
  // not treated as left out.
  if (lua_gettop(L) >= 3) {
    const Viewport& v = object_argument<Viewport>(L, 3);
    if (!world_has_viewport(world, &v))
      argument_error(L, 3, "the viewport is not one of this world's");
    viewport = v.state.handle;
  }
  RenderInterface& ri = *app.render_interface();
  // Without a viewport the world draws with the layer configuration "default" (set-ups change the
  // layers only while the render thread is idle).
  if (viewport == RenderStateObject::NOT_INITIALIZED &&
      !ri.layer_manager().configurations().has(IdString32("default")))
    argument_error(L, 3, "without a viewport the world draws with the layer configuration \"default\", which the "
                        "render configuration lacks");
  // Copies the camera's pose as the scene graph holds it at this call. The world's update is then
  // handed to the renderer ahead of the draw that refers to it.
  world._render_camera_pose = camera_world_pose(camera);
  ri.update_world(&world, world.time(), world.delta_time());
  ri.render_world(&world, camera.state.handle, viewport, app.swap_chain());
  return 0;
}

// Makes a package from a name or from a table of type and name pairs. The sources are read and
// checked first, into `pairs` or `from_bundle`, and only then is the package allocated, because a
// Lua error raised later would leave it without an owner. The value returned holds only a pointer;
// release_resource_package ends the package's life.
int resource_package(lua_State* L) {
  Application& app = app_of(L);
  ResourceManager& resources = *app.resource_manager();
  LuaStack s(L, 0);
  TempAllocator ta;
  Vector<ResourcePair> pairs(ta);
  IdString64 bundle_name, name;
  bool from_bundle = false;
  if (lua_type(L, 1) == LUA_TSTRING) {
    name = s.get_id_string64(1);
    // With a bundle file system the name must have a bundle file there, and `pairs` stays empty.
    // Without one, the name must be a package resource already loaded, whose list is copied.
    if (FileSystem* bundles = app.bundle_file_system()) {
      char file[BUNDLE_FILE_NAME_SIZE];
      bundle_file_name(name, file);
      if (!bundles->exists(String(ta, file))) {
        // Named by its file as well, so a removed bundle's report says which file is missing.
        String path(ta);
        bundles->full_path(String(ta, file), path);
        argument_error(L, 1, lua_pushfstring(L, "no bundle of the package '%s' (%s)", lua_tostring(L, 1), path.c_str()));
      }
      bundle_name = name;
      from_bundle = true;
    } else {
      static const IdString64 package_type("package");
      if (!resources.can_get(package_type, name))
        argument_error(L, 1, lua_pushfstring(L, "package '%s' is not loaded", lua_tostring(L, 1)));
      const auto* list = static_cast<const Vector<ResourcePair>*>(resources.get(package_type, name));
      for (const ResourcePair& p : *list)
        pairs.push_back(p);
    }
  } else if (lua_istable(L, 1)) {
    // A package made from a table has no name of its own, so `name` keeps its default value.
    read_package_table(L, 1, resources, pairs);
  } else {
    argument_error(L, 1, lua_pushfstring(L, "string or table expected, got %s", value_name(L, 1)));
  }
  // Made only once nothing can raise any more.
  Allocator& a = *default_allocator();
  // Taken from the default allocator because the package outlives this call;
  // release_resource_package gives it back to the same allocator.
  auto* package = a.make_new<ResourcePackage>(a, resources);
  // What a script loads at run time may be damaged: it is refused, never the end of the program.
  package->set_checked(true);
  package->set_name(name);
  if (from_bundle) {
    // A damaged bundle is refused whole: nothing of it is listed or served.
    char refusal[1024] = "";
    {
      // Collects the errors use_bundle reports for the length of this block. The text is copied
      // into `refusal` because it is needed after `errors` has gone.
      CapturedErrors errors;
      package->use_bundle(app.bundle_file_system(), bundle_name);
      if (errors.any())
        snprintf(refusal, sizeof refusal, "%s", errors.message());
    }
    if (refusal[0]) {
      // Deleted before the error is raised, since argument_error does not come back here and
      // nothing else holds the package yet.
      a.make_delete(package);
      argument_error(L, 1, lua_pushfstring(L, "%s", refusal));
    }
  }
  // Adds nothing for a bundle, whose contents came through use_bundle.
  for (const ResourcePair& p : pairs)
    package->add(p.type, p.name);
  app.add_script_package(package);
  push_resource_package(L, package);
  return 1;
}

// Ends a package made by resource_package. Script values still holding its pointer are refused
// afterwards by listed_package, which looks for the address in the Application's list.
int release_resource_package(lua_State* L) {
  Application& app = app_of(L);
  ResourcePackage* package = listed_package(L, 1);
  const u32 state = package->state();
  // In the states other than these three the package still has loading in progress, so deleting it
  // is refused.
  if (state != ResourcePackage::CREATED && state != ResourcePackage::FLUSHED && state != ResourcePackage::UNLOADED)
    argument_error(L, 1, "the package is loading: flush or unload it first");
  // Released flushed, it is unloaded first.
  if (state == ResourcePackage::FLUSHED)
    refuse_unload_in_use(L, 1, *package);
  // Taken off the list before it is deleted, so the list does not hold a pointer to freed memory.
  app.packages()->erase(package);
  default_allocator()->make_delete(package);
  return 0;
}

// The template name is checked here so that a misspelt one raises an error on argument 2 before
// the Application is asked for a viewport.
int create_viewport(lua_State* L) {
  Application& app = app_of(L);
  World& world = world_argument(L, 1);
  const IdString32 name = LuaStack(L, 0).get_id_string32(2);
  if (!app.render_interface()->viewport_templates().has(name))
    argument_error(L, 2, lua_pushfstring(L, "no viewport template '%s'", lua_tostring(L, 2)));
  LuaStack(L, 0).push_pointer(app.create_viewport(&world, name));
  return 1;
}

// The viewport must belong to the world given with it; a live viewport of another world is refused
// before the Application is called.
int destroy_viewport(lua_State* L) {
  World& world = world_argument(L, 1);
  Viewport& viewport = object_argument<Viewport>(L, 2);
  if (!world_has_viewport(world, &viewport))
    argument_error(L, 2, "the viewport is not one of this world's");
  app_of(L).destroy_viewport(&world, &viewport);
  return 0;
}

int set_viewport_material(lua_State* L) {
  World& world = world_argument(L, 1);
  Viewport& viewport = object_argument<Viewport>(L, 2);
  if (!world_has_viewport(world, &viewport))
    argument_error(L, 2, "the viewport is not one of this world's");
  // Raises an error when the material is not loaded, so the viewport keeps the material it had.
  const IdString64 name = loaded_name(L, 3, "material");
  world.set_viewport_material(&viewport, name);
  return 0;
}

int set_render_setting(lua_State* L) {
  LuaStack s(L, 0);
  const char* name = s.get_string(1);
  const char* value = s.get_string(2);
  app_of(L).render_interface()->set_render_setting(true, name, value);
  return 0;
}

int render_config(lua_State* L) {
  check_type(L, 1, LUA_TSTRING);
  check_type(L, 2, LUA_TSTRING);
  const char* group = lua_tostring(L, 1);
  const char* name = lua_tostring(L, 2);
  // Only the exact text "settings" selects the settings; another group name looks the variable up
  // in the caps.
  const bool settings = strcmp(group, "settings") == 0;
  const DynamicConfigValue* v = app_of(L).render_interface()->render_config(settings, name);
  if (!v)
    argument_error(L, 2, lua_pushfstring(L, "no variable '%s' in the render %s", name, settings ? "settings" : "caps"));
  switch (v->type()) {
    case DynamicConfigValue::BOOL:
      lua_pushboolean(L, v->to_bool());
      return 1;
    case DynamicConfigValue::STRING:
      lua_pushstring(L, v->to_string().c_str());
      return 1;
    case DynamicConfigValue::FLOAT:
      lua_pushnumber(L, v->to_float());
      return 1;
    case DynamicConfigValue::INTEGER:
      lua_pushnumber(L, v->to_integer());
      return 1;
    // Values of other types, which have no plain Lua counterpart here, are returned as nil. An
    // unknown variable raises an error instead, so nil does not mean that the name was wrong.
    default:
      lua_pushnil(L);
      return 1;
  }
}

// Returns the arguments as separate Lua values, not as a table; a script collects them with
// {Application.argv()}.
int argv(lua_State* L) {
  TempAllocator ta;
  Vector<String> arguments(ta);
  command_line_arguments(arguments);
  // Lua guarantees a C function only 20 free stack slots, and the command line may hold more
  // arguments than that.
  luaL_checkstack(L, int(arguments.size()), "too many arguments");
  for (const String& a : arguments)
    lua_pushlstring(L, a.c_str(), a.size());
  return int(arguments.size());
}

int set_autoload_enabled(lua_State* L) {
  app_of(L).resource_manager()->set_autoload_enabled(LuaStack(L, 0).get_bool(1));
  return 0;
}

// The message is converted before the server is looked up, so a table that cannot be converted
// raises an error even when there is no console server to send to.
int console_send(lua_State* L) {
  check_type(L, 1, LUA_TTABLE);
  TempAllocator ta;
  DynamicConfigValue message(ta);
  lua_to_config_value(L, 1, message);
  if (ConsoleServer* server = console_server())
    server->send(message);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Window and MaterialEditor

int window_set_mouse_focus(lua_State* L) {
  app_of(L).window()->set_mouse_focus(LuaStack(L, 0).get_bool(1));
  return 0;
}

// Moves the materials drawing with one shader over to another. The two checks raise an error only
// if some material uses `from`; they are skipped when there is no Application, renderer or shader
// library loader to ask.
int change_shader(lua_State* L) {
  LuaStack s(L, 0);
  const IdString32 from = s.get_id_string32(1), to = s.get_id_string32(2);
  MaterialEditor* editor = render_globals::material_editor();
  if (!editor)
    return 0;
  // A shader no loaded library has would leave the materials' render twins nothing to draw with.
  Application* app = script_application(L);
  RenderInterface* renderer = app ? app->render_interface() : nullptr;
  const ShaderLibraryLoader* loader = renderer ? renderer->shader_library_loader() : nullptr;
  if (loader && !loader->library_with_template(to) && editor->uses_shader(from))
    argument_error(L, 2, lua_pushfstring(L, "no loaded shader library has the shader '%s'", lua_tostring(L, 2)));
  // Nor can a shader of another kind (a compute shader) draw the materials' geometry, nor one that
  // draws in no layer the materials of a shader that draws in the layers (a mesh's, a gui's).
  char what[160];
  // draws_geometry fills `what` with the text the error shows when it refuses. Its last argument
  // asks for a shader that draws in the layers only if `from` does so itself.
  if (loader && !loader->draws_geometry(to, what, sizeof what, loader->draws_in_layers(from)) &&
      editor->uses_shader(from))
    argument_error(L, 2, lua_pushfstring(L, "the shader '%s' is %s; the materials drawing with '%s' cannot draw with it",
                                        lua_tostring(L, 2), what, lua_tostring(L, 1)));
  editor->change_shader(from, to);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// console_send's conversion

// An array key as errors show it: a number as text, another value by its type.
const char* key_text(lua_State* L, int key) {
  // For a number, leaves a copy on the stack: lua_tostring converts in place, which must not touch
  // the key of a running lua_next walk, and the copy keeps the returned text alive. The caller
  // raises its error next, so nothing pops it.
  if (lua_type(L, key) != LUA_TNUMBER)
    return luaL_typename(L, key);
  lua_pushvalue(L, key);
  return lua_tostring(L, -1);
}

// Where in the message a value lies, as the script wrote it ("t.self", "list[2].name"); empty at
// the root. Plain bytes: a Lua error leaves the conversion without unwinding it.
struct ValuePlace {
  char text[256] = "";
  size_t length = 0;

  // Appends a member key or an element number; returns the length to go back to.
  size_t enter(const char* key, lua_Number element) {
    // Entering "list", then element 2, then "name" gives "list", "list[2]" and "list[2].name",
    // with lengths 4, 7 and 12. The dot is left out at the root, where the length is 0.
    const size_t before = length;
    if (length < sizeof text) {
      const int n = key ? snprintf(text + length, sizeof text - length, length ? ".%s" : "%s", key)
                        : snprintf(text + length, sizeof text - length, "[%.14g]", element);
      // snprintf returns the length the whole text would have had, so it is clamped to 255 to keep
      // the terminator inside the array. A deeper place is cut off, not refused.
      length = n < 0 ? length : std::min(sizeof text - 1, length + size_t(n));
    }
    return before;
  }
  // Cuts the text back to where the matching enter found it, so siblings start from the same
  // parent. Calls must pair up, innermost first.
  void leave(size_t before) {
    length = before;
    text[length] = 0;
  }
};

// Writes the value at `index` into `out`, calling convert_table for tables, which calls back for
// their members. `index` must be absolute, because the walks push onto the stack before using it.
// `depth` counts the tables around the value, and `as_object` makes a table an object whatever its
// keys are.
void convert(lua_State* L, int index, DynamicConfigValue& out, u32 depth, bool as_object, ValuePlace& place);

// Walks the table twice: first to count the entries and look for a string key, then to convert
// them as an object or as an array.
void convert_table(lua_State* L, int index, DynamicConfigValue& out, u32 depth, bool as_object, ValuePlace& place) {
  if (depth > MAX_CONSOLE_DEPTH)
    argument_error(L, 1, "table nested deeper than 32");
  // The recursion runs within one C call from Lua, so each level must reserve the slots for its
  // own keys, values and messages.
  luaL_checkstack(L, 8, "table nested too deeply");
  // A table with a string key is an object whatever order the walk takes.
  u32 entries = 0;
  bool string_key = false;
  lua_pushnil(L);
  while (lua_next(L, index)) {
    ++entries;
    string_key = string_key || lua_type(L, -2) == LUA_TSTRING;
    lua_pop(L, 1);
  }
  // One string key is enough: {5, name = "x"} becomes an object with the members "1" and "name".
  if (as_object || string_key) {
    out.set_empty_object();
    lua_pushnil(L);
    while (lua_next(L, index)) {
      const int key_type = lua_type(L, -2);
      if (key_type != LUA_TSTRING && key_type != LUA_TNUMBER)
        argument_error(L, 1, lua_pushfstring(L, "object key is %s, not a string", lua_typename(L, key_type)));
      // A copy: a number key converted in place would break the walk.
      lua_pushvalue(L, -2);
      DynamicConfigValue& member = out[String(out.allocator(), lua_tostring(L, -1))];
      const size_t before = place.enter(lua_tostring(L, -1), 0);
      lua_pop(L, 1);
      // Nested tables go by their own keys, so an empty one becomes an empty array, while an empty
      // root becomes an empty object.
      convert(L, lua_gettop(L), member, depth, false, place);
      place.leave(before);
      lua_pop(L, 1);
    }
    return;
  }
  out.make_array();
  lua_pushnil(L);
  while (lua_next(L, index)) {
    const lua_Number k = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
    // Table keys are distinct, so n keys that are all whole numbers from 1 to n leave no gap. With
    // keys 1 and 3 there are two entries, and 3 is refused. A key that is not a number was read as
    // 0 and fails here too.
    if (!(k >= 1 && k <= entries) || k != std::floor(k))
      argument_error(L, 1, lua_pushfstring(L, "array key %s is not a whole number from 1 to %d", key_text(L, -2),
                                          int(entries)));
    // Stored by key and not by order of arrival, since lua_next promises no order. Lua's element 1
    // is index 0 here.
    DynamicConfigValue& element = out[u32(k) - 1];
    const size_t before = place.enter(nullptr, k);
    convert(L, lua_gettop(L), element, depth, false, place);
    place.leave(before);
    lua_pop(L, 1);
  }
}

void convert(lua_State* L, int index, DynamicConfigValue& out, u32 depth, bool as_object, ValuePlace& place) {
  LuaStack s(L, 0);
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      out.set_bool(lua_toboolean(L, index) != 0);
      return;
    case LUA_TNUMBER:
      // Narrowed from double to f32, so whole numbers above 16777216 may change: 16777217 is sent
      // as 16777216.
      out.set_float(f32(lua_tonumber(L, index)));
      return;
    case LUA_TSTRING:
      // A string stays one, also when it reads as a number ("007" is a name, not 7).
      out.set_string(lua_tostring(L, index));
      return;
    case LUA_TTABLE:
      convert_table(L, index, out, depth + 1, as_object, place);
      return;
    case LUA_TLIGHTUSERDATA:
      // Among light userdata only a Vector3 has a form in the message, an object with x, y and z.
      // Another one, such as an engine object's handle, goes on to the error below.
      if (s.is_vector3(index)) {
        const Vector3& v = s.get_vector3(index);
        out.set_empty_object();
        out[String(out.allocator(), "x")].set_float(v.x);
        out[String(out.allocator(), "y")].set_float(v.y);
        out[String(out.allocator(), "z")].set_float(v.z);
        return;
      }
      break;
    default:
      break;
  }
  // Reached by values with no form in the message, such as functions. The place tells the script
  // where to look, as in "the value of list[2].name is a function", and is left out at the root.
  argument_error(L, 1, lua_pushfstring(L, "the value%s%s is a %s, where a boolean, number, string, Vector3 or table is "
                                      "wanted", place.length ? " of " : "", place.text, luaL_typename(L, index)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the other files of the interface

namespace world_interface {

// For functions that cannot work without an Application: luaL_error does not return, so the
// reference is never made from null. Code that can do without one calls script_application and
// tests the result.
Application& app_of(lua_State* L) {
  Application* app = script_application(L);
  if (!app)
    luaL_error(L, "the world interface has no Application");
  return *app;
}

bool world_has_viewport(const World& world, const Viewport* viewport) {
  for (const Viewport* v : world.viewports())
    if (v == viewport)
      return true;
  return false;
}

// Reads the world matrix of the camera's scene graph node. A camera without a graph, or with a
// node index outside it, gets the identity pose at the origin.
Matrix4x4 camera_world_pose(const Camera& camera) {
  if (camera.graph && camera.node >= 0 && u32(camera.node) < camera.graph->node_count())
    return camera.graph->world[u32(camera.node)];
  return pose_of(Quaternion{0, 0, 0, 1}, Vector3{0, 0, 0});
}

// Returns the hashed name only when the resource manager can supply that resource now; otherwise
// it raises an error showing the type and the name as the script wrote it.
IdString64 loaded_name(lua_State* L, int index, const char* type) {
  const IdString64 name = LuaStack(L, 0).get_id_string64(index);
  if (!app_of(L).resource_manager()->can_get(IdString64(type), name))
    argument_error(L, index, lua_pushfstring(L, "%s '%s' is not loaded", type, lua_tostring(L, index)));
  return name;
}

// Names a value for error messages: a full userdata by the "_name" of its metatable, other values
// by their kind. The text stays valid after the pops because the metatable still holds the string.
// The stack is left as it was found.
const char* value_name(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TUSERDATA && lua_getmetatable(L, index)) {
    lua_getfield(L, -1, "_name");
    const char* name = lua_tostring(L, -1);
    lua_pop(L, 2);
    if (name)
      return name;
  }
  return LuaStack(L, 0).kind_name(index);
}

// Resolves a handle, whose kind is encoded in the bits of the light userdata itself. A handle of
// the right kind whose lookup finds nothing reports a destroyed object; another kind or another
// type of value reports what was expected and what came.
void* handle_argument(lua_State* L, int index, u32 kind) {
  if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
    const u64 v = u64(uintptr_t(lua_touserdata(L, index)));
    if (script_handles::kind_of(v) == kind) {
      if (void* object = script_handles::lookup(v, kind))
        return object;
      argument_error(L, index, lua_pushfstring(L, "Accessing a destroyed %s.", script_handles::kind_name(kind)));
    }
  }
  argument_error(L, index,
                lua_pushfstring(L, "%s expected, got %s", script_handles::kind_name(kind), value_name(L, index)));
  return nullptr;
}

ResourcePackage* listed_package(lua_State* L, int index) {
  bool is_package = false;
  if (handle_userdata(L, index, "ResourcePackage"))
    is_package = true;
  if (!is_package)
    argument_error(L, index, lua_pushfstring(L, "ResourcePackage expected, got %s", value_name(L, index)));
  // Read only after the metatable check has shown that the userdata holds a package pointer. The
  // pointer may be stale, so it is compared with the list before anyone follows it.
  ResourcePackage* package = *static_cast<ResourcePackage**>(lua_touserdata(L, index));
  for (const ResourcePackage* p : *app_of(L).packages())
    if (p == package)
      return package;
  argument_error(L, index, "Accessing a released ResourcePackage.");
  return nullptr;
}

// Returns normally when the package may be unloaded, and raises the reason as an error when a
// world still uses something in it.
void refuse_unload_in_use(lua_State* L, int index, const ResourcePackage& package) {
  // Without an Application (a script environment of its own) no world uses anything.
  const Application* app = script_application(L);
  char reason[512];
  if (app && resource_users::package_in_use(*app, package, reason, sizeof reason))
    argument_error(L, index, reason);
}

WorldUpdateScope::WorldUpdateScope(lua_State* L, World* world) {
  // Checked before the entry is written and the count raised, so a scope refused here leaves
  // nothing to undo.
  if (g_updating_count == MAX_NESTED_UPDATES)
    luaL_error(L, "world updates nested deeper than %d", int(MAX_NESTED_UPDATES));
  g_updating[g_updating_count++] = world;
}

// Removes the newest entry whichever world it holds, so scopes must end in the reverse order of
// their making, as nested local objects do.
WorldUpdateScope::~WorldUpdateScope() { --g_updating_count; }

// The pairs of a package table {type1, name1, type2, name2, ...} up to the first missing name;
// every entry a string, every pair one the data holds.
void read_package_table(lua_State* L, int index, ResourceManager& resources, Vector<ResourcePair>& out) {
  LuaStack s(L, 0);
  for (int k = 1;; k += 2) {
    // The name is read before its type, and the list ends at the first missing name. {"unit", "a",
    // "texture"} therefore gives one pair, and the lone third entry is ignored.
    lua_rawgeti(L, index, k + 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return;
    }
    lua_rawgeti(L, index, k);
    // The type lies at -1 and the name at -2, so step 0 checks entry k and step 1 checks entry k +
    // 1.
    for (int at = 0; at < 2; ++at)
      if (lua_type(L, -1 - at) != LUA_TSTRING)
        argument_error(L, index, lua_pushfstring(L, "entry %d is %s, not a string", k + at, s.kind_name(-1 - at)));
    const ResourcePair pair = {s.get_id_string64(-1), s.get_id_string64(-2)};
    // Loading a resource the data lacks would end the program.
    if (resources.has_database() && !resources.loader().has(pair.type, pair.name))
      argument_error(L, index, lua_pushfstring(L, "entries %d and %d name the %s '%s', which the data does not hold", k,
                                              k + 1, lua_tostring(L, -1), lua_tostring(L, -2)));
    out.push_back(pair);
    lua_pop(L, 2);
  }
}

f32 number_argument(lua_State* L, int index) { return f32(check_number(L, index)); }

// Tested after the narrowing to f32, so 1e39, finite as a Lua number but too large for an f32, is
// refused along with infinities and NaN.
f32 finite_number(lua_State* L, int index) {
  const f32 n = number_argument(L, index);
  if (!std::isfinite(n))
    argument_error(L, index, "number is not finite");
  return n;
}

f32 non_negative_number(lua_State* L, int index) {
  const f32 n = finite_number(L, index);
  if (n < 0.0f)
    argument_error(L, index, "number is negative");
  return n;
}

// Zero is refused, and so is a number too small for an f32: 1e-50 becomes 0 in the narrowing.
f32 positive_number(lua_State* L, int index) {
  const f32 n = finite_number(L, index);
  if (!(n > 0.0f))
    argument_error(L, index, lua_pushfstring(L, "number %f is not above 0", lua_Number(n)));
  return n;
}

Vector3 vector3_argument(lua_State* L, int index) { return LuaStack(L, 0).get_vector3(index); }

namespace {
// Reads `count` numbers starting at `values`. Callers pass the address of the first component,
// which relies on the components lying next to each other in x, y, z, w order.
void check_finite(lua_State* L, int index, const f32* values, u32 count, const char* what) {
  for (u32 i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      argument_error(L, index, lua_pushfstring(L, "%s is not finite", what));
}
}  // namespace

Vector3 finite_vector3(lua_State* L, int index) {
  const Vector3 v = vector3_argument(L, index);
  check_finite(L, index, &v.x, 3, "Vector3");
  return v;
}

Quaternion quaternion_argument(lua_State* L, int index) { return LuaStack(L, 0).get_quaternion(index); }

Quaternion finite_quaternion(lua_State* L, int index) {
  const Quaternion q = quaternion_argument(L, index);
  check_finite(L, index, &q.x, 4, "Quaternion");
  return q;
}

Matrix4x4 matrix4x4_argument(lua_State* L, int index) { return LuaStack(L, 0).get_matrix4x4(index); }

Matrix4x4 finite_matrix4x4(lua_State* L, int index) {
  const Matrix4x4 m = matrix4x4_argument(L, index);
  check_finite(L, index, m.v, 16, "Matrix4x4");
  return m;
}

// A script colour arrives as a Quaternion, its four components being the channels. Only finiteness
// is checked here, before pack_script_color turns them into one u32.
u32 color_argument(lua_State* L, int index) {
  const Quaternion c = LuaStack(L, 0).get_quaternion(index);
  check_finite(L, index, &c.x, 4, "colour");
  return pack_script_color(c);
}

// Builds a rotation and translation with row vectors, the position in the last row. Scaling by 2 /
// n makes the length of the quaternion irrelevant: (0, 0, 2, 2) has n = 8 and s = 0.25, so the
// first row is (0, 1, 0), a quarter turn about z. A zero quaternion gives the identity rotation
// and avoids dividing by zero.
Matrix4x4 pose_of(const Quaternion& q, const Vector3& p) {
  const f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  const f32 s = n == 0.f ? 1.f : 2.f / n;
  const f32 x = q.x, y = q.y, z = q.z, w = q.w;
  return Matrix4x4{{1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0,  //
                    s * (x * y - w * z), 1 - s * (x * x + z * z), s * (y * z + w * x), 0,  //
                    s * (x * z + w * y), s * (y * z - w * x), 1 - s * (x * x + y * y), 0,  //
                    p.x, p.y, p.z, 1}};
}

void register_functions(LuaEnvironment& env, const ScriptFunction* functions, u32 count) {
  for (u32 i = 0; i < count; ++i)
    env.add_module_function(functions[i].module, functions[i].name, functions[i].f, nullptr);
}

}  // namespace world_interface

// Null when the environment was set up without register_application, since the registry field is
// then nil and lua_touserdata gives null for it.
Application* script_application(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, APPLICATION_KEY);
  auto* app = static_cast<Application*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return app;
}

// Leaves one new World userdata on the stack and lists it under the world's address. A World value
// made without this listing would not be nulled by release_world.
void push_world(lua_State* L, World* world) {
  *static_cast<World**>(lua_newuserdata(L, sizeof world)) = world;
  set_handle_metatable(L, "World");
  // Listed with the world's other values.
  const int value = lua_gettop(L);
  push_world_values(L, world);
  // The first value of this world makes the table. Its weak keys let Lua collect World values that
  // scripts have dropped, so the list does not keep them alive.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_getfield(L, LUA_REGISTRYINDEX, WORLD_VALUES_KEY);
    lua_pushlightuserdata(L, world);
    // The stack holds the new table, the outer table and the key, so -3 is the new table, which
    // stays on the stack for the listing below.
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 1);
  }
  lua_pushvalue(L, value);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Checks the metatable before reading the pointer, then looks for that pointer among the
// Application's current worlds. A value nulled by release_world is refused by the test for null.
World& world_argument(lua_State* L, int index) {
  bool is_world = false;
  if (handle_userdata(L, index, "World"))
    is_world = true;
  if (!is_world)
    argument_error(L, index, lua_pushfstring(L, "World expected, got %s", value_name(L, index)));
  World* world = *static_cast<World**>(lua_touserdata(L, index));
  // A released world's memory is gone: it is compared, never read. Values of a world released
  // through the scripts hold null.
  for (World* w : app_of(L).worlds())
    if (world && w == world)
      return *world;
  argument_error(L, index, "Accessing a released World.");
  return *world;
}

// Searches the whole stack and not just its top, so a world whose update is waiting for a nested
// one counts as updating too.
bool world_updating(const World* world) {
  for (u32 i = 0; i < g_updating_count; ++i)
    if (g_updating[i] == world)
      return true;
  return false;
}

void lua_to_config_value(lua_State* L, int index, DynamicConfigValue& out) {
  // Turns an index relative to the top into an absolute one, as convert needs: with 5 values on
  // the stack, -1 becomes 5. Registry and other pseudo-indices must not be passed.
  if (index < 0)
    index = lua_gettop(L) + index + 1;
  ValuePlace place;
  // The root is always made an object, so {10, 20} is sent with the members "1" and "2" and not as
  // an array.
  convert(L, index, out, 0, true, place);
}

void register_application(LuaEnvironment& env, Application& app) {
  lua_State* L = env.state();
  lua_pushlightuserdata(L, &app);
  lua_setfield(L, LUA_REGISTRYINDEX, APPLICATION_KEY);
  // Must exist before a function hands out a world, because push_world indexes it. It starts empty
  // for each environment.
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, WORLD_VALUES_KEY);
  static const ScriptFunction first[] = {
      {"Application", "new_world", new_world},
      {"Application", "render_world", render_world},
  };
  // The count is written out here, so it must change together with the entries of `first`.
  register_functions(env, first, 2);
  // resolution and quit, and Window.mouse_focus and set_focus.
  register_application_functions(env, app);
  static const ScriptFunction rest[] = {
      {"Application", "release_world", release_world},
      {"Application", "worlds", worlds},
      {"Application", "resource_package", resource_package},
      {"Application", "release_resource_package", release_resource_package},
      {"Window", "set_mouse_focus", window_set_mouse_focus},
      {"Application", "get_animation", get_animation},
      {"Application", "sample_camera_animation", sample_camera_animation},
      {"Application", "camera_animation_bones", camera_animation_bones},
      {"Application", "create_viewport", create_viewport},
      {"Application", "destroy_viewport", destroy_viewport},
      {"Application", "set_viewport_material", set_viewport_material},
      {"Application", "set_render_setting", set_render_setting},
      {"Application", "render_config", render_config},
      {"Application", "load_raw_particles", load_raw_particles},
      {"MaterialEditor", "change_shader", change_shader},
      {"Application", "argv", argv},
      {"Application", "set_autoload_enabled", set_autoload_enabled},
      {"Application", "console_send", console_send},
  };
  register_functions(env, rest, sizeof rest / sizeof rest[0]);
}

// register_application comes first because it fills the two registry fields that app_of and
// push_world read.
void load_world_interface(LuaEnvironment& env, Application& app) {
  register_application(env, app);
  register_world(env, app);
  register_unit(env);
  register_camera(env, app);
  register_light(env);
  register_line_object(env);
  register_viewport(env);
  register_material(env);
}

}  // namespace tundra
