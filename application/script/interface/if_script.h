#pragma once

#include "foundation/collection/vector.h"
#include "foundation/utility/id_string.h"

struct lua_State;

namespace tundra {

class Application;
class LuaEnvironment;
class ResourceManager;
class ResourcePackage;
struct ResourcePair;
class Unit;
class UnitMoves;

// Every binding module of the game's main environment, in registration order: the math modules,
// the Application and Window functions, the Script, Profiler and ResourcePackage modules with
// the global tostring, PhysicsWorld, Raycast, Actor and Mover, the input controllers, Broadphase
// and AI, and Gui with the globals Vector2 and Color. Installs the engine's hooks for scripts:
// units' events and script data release, and the names `tostring` gives units and actors.
void load_script_interface(LuaEnvironment& env, Application& app);
// ResourcePackage (over the Application's package list), then what job environments get too.
void load_script_module_interface(LuaEnvironment& env, Application& app);
// The modules of a script-job environment: the math modules, Unit (recording the units its
// scripts move in `moves`, which the caller hands over after each run), then
// load_job_script_module_interface. Installs the hooks as load_script_interface does.
void load_job_script_interface(LuaEnvironment& env, UnitMoves& moves);
// Profiler.start and stop, Script.temp_count and set_temp_count, the global tostring.
void load_job_script_module_interface(LuaEnvironment& env);

// Application.resolution and quit, Window.mouse_focus and set_focus, over that Application.
void register_application_functions(LuaEnvironment& env, Application& app);

// ResourcePackage.load, flush, unload and has_loaded over the packages of that list: a package
// not (or no longer) in it raises "Accessing a released ResourcePackage.", and a call its state
// does not allow raises an error naming the state instead of reaching the package's assertions.
void register_resource_package(LuaEnvironment& env, Vector<ResourcePackage*>& packages);
// A Lua error naming the argument unless the manager would queue every resource of the list: the
// manager ends the program for a resource loaded or queued already (by another package, or twice
// in one list) or of a type it does not know. Given the packages, the list is a package's, which
// shares what is loaded already; what another package is still loading is refused naming it
// (told apart from `asking`, the package of the list, when both are made from one list).
void check_loadable(lua_State* L, int arg, ResourceManager& resources, const Vector<ResourcePair>& list,
                    const Vector<ResourcePackage*>* packages = nullptr, const ResourcePackage* asking = nullptr);
// Pushes a new "ResourcePackage" userdata holding the package.
void push_resource_package(lua_State* L, ResourcePackage* package);

// What tostring needs of units and actors, whose classes live outside the script layer: the name
// of a unit's resource (false for a unit made without one) and an actor's name. The world and
// physics code install them, for every environment of the process; without them a live unit
// shows as "[World unit]" and an actor with an empty name.
struct ScriptObjectNames {
  bool (*unit_resource_name)(const Unit& unit, IdString64& name) = nullptr;
  IdString32 (*actor_name)(const void* actor) = nullptr;
};
void set_script_object_names(const ScriptObjectNames& names);

// The engine's tostring: numbers as engine numbers, math temporaries by value, units, actors and
// guis by name, anything it cannot resolve as "[Unknown C object 0x...]" without reading it.
int script_tostring(lua_State* L);

}  // namespace tundra
