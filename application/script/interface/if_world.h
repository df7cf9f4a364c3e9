#pragma once

#include "application/script/lua_stack.h"

using lua_CFunction = int (*)(lua_State*);

namespace tundra {

class Application;
class DynamicConfigValue;
class LuaEnvironment;
class ResourceManager;
class ResourcePackage;
class World;
struct ResourcePair;
template <class T> class Vector;

// The script modules of worlds and what renders them, in the main environment only:
// "Application", "Window" and "MaterialEditor" (register_application), "World", "Unit", then
// "Camera", "Light", "LineObject", "Viewport" (its one function "material") and "Material".
//
// Worlds reach scripts as "World" userdata, each a new one holding the world's address. Every
// function that takes a world first checks it against the Application's live worlds, so a world
// kept past Application.release_world raises "Accessing a released World." instead of being read.
// Cameras, lights, line objects, viewports, materials and guis are handles that go stale with
// their object. Resources a call needs are checked before they are fetched: a name that is not
// loaded, an unknown render variable or viewport template, an effect that does not compile and
// every other value a script gets wrong raise Lua errors naming the function and the argument;
// none of them ends the program.
void load_world_interface(LuaEnvironment& env, Application& app);

// "Application" (new_world, render_world, release_world, worlds, resource_package,
// release_resource_package, get_animation, sample_camera_animation, camera_animation_bones,
// create_viewport, destroy_viewport, set_viewport_material, set_render_setting, render_config,
// load_raw_particles, argv, quit, set_autoload_enabled, console_send, resolution), "Window"
// (mouse_focus, set_mouse_focus, set_focus) and "MaterialEditor" (change_shader).
//
// release_world, and World.update, of a world whose update is running (from an event or query
// callback) raise "World is updating".
void register_application(LuaEnvironment& env, Application& app);
void register_camera(LuaEnvironment& env, Application& app);
void register_light(LuaEnvironment& env);
void register_line_object(LuaEnvironment& env);
void register_viewport(LuaEnvironment& env);
void register_material(LuaEnvironment& env);
void register_world(LuaEnvironment& env, Application& app);

// The Application load_world_interface was given (null before).
Application* script_application(lua_State* L);
// Pushes a new "World" userdata for the world. Application.release_world clears every such value
// of the world, so that none reaches a world made later at the same address.
void push_world(lua_State* L, World* world);
// The live world of the "World" userdata at the stack index; a Lua error for any other value and
// for a world the Application no longer holds.
World& world_argument(lua_State* L, int index);
// Whether the world's update is running.
bool world_updating(const World* world);

// Converts the value at the stack index (a table, at the top level) into `out` as console_send
// sends it: booleans, numbers (with their fraction), strings, Vector3 temporaries as {x, y, z},
// tables with a string key as objects and others as arrays. Lua errors: another value, named by its
// place in the table ("the value of list[2].name is a function, ..."), "table nested deeper than
// 32", an array key outside 1 to the table's entry count, an object key that is not a string.
void lua_to_config_value(lua_State* L, int index, DynamicConfigValue& out);

// What the files of the world interface share.
namespace world_interface {

struct ScriptFunction {
  const char* module;
  const char* name;
  lua_CFunction f;
};
void register_functions(LuaEnvironment& env, const ScriptFunction* functions, u32 count);

// script_application, or a Lua error without one.
Application& app_of(lua_State* L);
// The name of a value for argument errors: a userdata's module, else LuaStack::kind_name.
const char* value_name(lua_State* L, int index);
// The live object of a handle of the kind at the stack index; argument errors name the kind, or
// "Accessing a destroyed <kind>." for a stale handle.
void* handle_argument(lua_State* L, int index, u32 kind);
template <class T> T& object_argument(lua_State* L, int index) {
  return *static_cast<T*>(handle_argument(L, index, ScriptKind<T>::KIND));
}
// Arguments at a stack index; the finite_ readers refuse infinities and NaNs, which the render
// thread must never get.
f32 number_argument(lua_State* L, int index);
f32 finite_number(lua_State* L, int index);
// A time or a time step: finite and 0 or more (a step back in time ends the animation players).
f32 non_negative_number(lua_State* L, int index);
// A size, a range or a distance that must be finite and above 0 (a gui's width, a sound's range).
f32 positive_number(lua_State* L, int index);
Vector3 vector3_argument(lua_State* L, int index);
Vector3 finite_vector3(lua_State* L, int index);
Quaternion quaternion_argument(lua_State* L, int index);
Quaternion finite_quaternion(lua_State* L, int index);
Matrix4x4 matrix4x4_argument(lua_State* L, int index);
Matrix4x4 finite_matrix4x4(lua_State* L, int index);
// A Color (a quaternion temporary of alpha, red, green, blue) as 0xAARRGGBB.
u32 color_argument(lua_State* L, int index);
// The pose of a rotation and a position: the rotation matrix of q scaled by 2 / |q|^2 (1 for a
// zero quaternion), the position as its last row.
Matrix4x4 pose_of(const Quaternion& q, const Vector3& position);

// Appends the pairs of the package table at the stack index, {type1, name1, type2, name2, ...},
// up to the first pair without a name; every entry must be a string and every pair one the data
// holds.
void read_package_table(lua_State* L, int index, ResourceManager& resources, Vector<ResourcePair>& out);
// The package of the "ResourcePackage" userdata, which must be in the Application's list.
ResourcePackage* listed_package(lua_State* L, int index);
// An argument error saying why, when live objects use what the package holds
// (resource_users::package_in_use): unloading it would take away what they draw with.
void refuse_unload_in_use(lua_State* L, int index, const ResourcePackage& package);
// The id of the name at the stack index, whose resource of the type can be had now.
IdString64 loaded_name(lua_State* L, int index, const char* type);
bool world_has_viewport(const World& world, const Viewport* viewport);
// The world matrix of the camera's node (identity without a node).
Matrix4x4 camera_world_pose(const Camera& camera);
// Brackets a world's update for world_updating, however the update ends: a Lua error raised
// through it leaves the world as free to update and release as a finished update does. Making
// one raises a Lua error when updates are nested too deep.
class WorldUpdateScope {
public:
  WorldUpdateScope(lua_State* L, World* world);
  ~WorldUpdateScope();
  WorldUpdateScope(const WorldUpdateScope&) = delete;
  WorldUpdateScope& operator=(const WorldUpdateScope&) = delete;
};

// Application functions of if_world_resources.cpp.
int get_animation(lua_State* L);
int sample_camera_animation(lua_State* L);
int camera_animation_bones(lua_State* L);
int load_raw_particles(lua_State* L);

}  // namespace world_interface
}  // namespace tundra
