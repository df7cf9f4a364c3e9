#pragma once

#include "application/game.h"
#include "application/script/lua_debugger.h"
#include "application/script/lua_environment.h"
#include "application/script/script_jobs.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/resource/reload_entry.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/resource/reload_entry.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {
class DynamicConfigValue;
}

// The game: the boot script that the setting "boot_script" names, run in the game's main Lua
// environment with every binding module, the "Game" module of script jobs and the remote
// debugger. The boot script defines the globals "init" (called once at start), "update" (with the
// frame's time step), "render" (once a frame) and "shutdown" (at the end), and may define
// "to_console_string" (a value to its text) for console results.
//
// A boot script or "init" that fails is a fatal error ("Lua init error: %s"); failures of the
// other calls are logged on "Lua" and the game goes on; after a failing "update" the frame waits
// 100 ms, so a script that fails every frame does not flood the log. Profiler scopes that
// scripts leave open are closed after each call.
//
// Console messages of type "script" run their member "script" as Lua (as an expression when
// "return " and the text compile) and log the text of each result at level "command".
//
// Hot reload ("reload" type name) swaps the resources of the packages and the autoloaded ones;
// reloaded scripts run again in the main environment and every job environment, reloaded units
// and particle effects are rebuilt in every world, and reloaded textures and materials reach the
// materials that use them. One reply line says what was reloaded or why not: new data that is
// damaged, that names what no loaded package holds, or that its users cannot take
// (resource_users) is refused and the running resources stay; a script that raises as it runs
// again is answered with its error.
//
// Made by the Application after every other service; main thread only.
class MyGame : public tundra::Game {
public:
  explicit MyGame(tundra::Application& application);
  ~MyGame() noexcept(false) override;
  MyGame(const MyGame&) = delete;
  MyGame& operator=(const MyGame&) = delete;

  void update(tundra::f32 dt) override;
  void render() override;
  void reload(const tundra::IdString64& type, const tundra::IdString64& name) override;
  void shutdown_script_jobs() override;
  void init_script_jobs() override;

  // A console message of type "script".
  void on_console_script(tundra::DynamicConfigValue& message);

  tundra::LuaEnvironment& environment() { return _environment; }
  tundra::LuaDebugger& debugger() { return _debugger; }
  tundra::ScriptJobs& script_jobs() { return _script_jobs; }

private:
  // Logs the error a call left at its view's first position on "Lua".
  void log_lua_error(const tundra::LuaStack& result);
  // The steps of reload, each named for what it does.
  // Configurations and shader libraries the renderer reads in place, which it reloads itself;
  // whether the type was one of them.
  bool reload_by_renderer(const tundra::IdString64& type, const tundra::IdString64& name);
  // A reload of a type whose live objects keep reading the resource they were made from is
  // refused (or matches nothing); whether it was such a type.
  bool refuse_read_in_place(const tundra::IdString64& type, const tundra::IdString64& name, const char* what,
                            const char* type_text);
  // Whether the named resource, which no package holds and nothing autoloaded, is online all the
  // same: the program loaded it itself (the boot package's list). reason then says so.
  bool held_outside_packages(const tundra::IdString64& type, const tundra::IdString64& name, tundra::String& reason);
  // Loads the packages' and the autoloaded resources of the type and name again into list.
  void load_anew(const tundra::IdString64& type, const tundra::IdString64& name,
                 tundra::Vector<tundra::ReloadEntry>& list);
  // A refused reload: the old resources go back in place of the new ones.
  void put_back(const tundra::IdString64& type, tundra::Vector<tundra::ReloadEntry>& list);
  // The users of the old resources move to the new ones, by type. False when what runs the new
  // data failed (a script raising at its top level), failure then saying how.
  bool apply_reload(const tundra::IdString64& type, const tundra::Vector<tundra::ReloadEntry>& list,
                    tundra::String& failure);
  bool apply_scripts(tundra::String& failure);
  void apply_units(const tundra::Vector<tundra::ReloadEntry>& list);
  void apply_textures(const tundra::Vector<tundra::ReloadEntry>& list);
  void apply_materials(const tundra::Vector<tundra::ReloadEntry>& list);
  void apply_particles(const tundra::Vector<tundra::ReloadEntry>& list);
  void set_up_renderer_again();
  // The new resource of a reload entry.
  void* reloaded(const tundra::ReloadEntry& e) const;
  // A fatal "Lua init error" when the boot's call failed.
  void check_init(const tundra::LuaStack& result);
  // Whether the boot script defines the global function the game is about to call. A missing one
  // is logged once, naming it, and again only after it was defined and went missing again.
  bool defined(const char* global, bool& missing);

  tundra::TraceAllocator _allocator;
  tundra::Application* _application;
  tundra::LuaEnvironment _environment;
  tundra::LuaDebugger _debugger;
  tundra::ScriptJobs _script_jobs;
  bool _script_receiver = false;
  // Whether "update" and "render" were missing when last called (and so reported).
  bool _update_missing = false;
  bool _render_missing = false;
};

namespace tundra {

// The program's game factory: a MyGame in the allocator.
Game* create_game(Application& application, Allocator& allocator);

}  // namespace tundra
