#include "game/my_game.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "application/application.h"
#include "application/reload_answer.h"
#include "application/particle/particle_world.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/resource_generator/resource_generator.h"
#include "application/resource_users.h"
#include "application/script/interface/if_script.h"
#include "application/termination_watchdog.h"
#include "application/world/unit.h"
#include "application/world/unit_resource.h"
#include "application/world/world.h"
#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_globals.h"
#include "foundation/collection/vector.inl"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/network/console_server.h"
#include "foundation/profiler/thread_profiler.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "platform/os/clock.h"

using namespace tundra;

namespace {

// Console rounds before the boot script runs when a tool is connected, and the pause after each.
constexpr u32 START_PUMPS = 6;
constexpr u32 START_PUMP_MILLISECONDS = 50;
// The pause after a failing "update".
constexpr u32 UPDATE_ERROR_MILLISECONDS = 100;

const IdString64 LUA_TYPE("lua");
const IdString64 UNIT_TYPE("unit");
const IdString64 TEXTURE_TYPE("texture");
const IdString64 MATERIAL_TYPE("material");
const IdString64 PARTICLES_TYPE("particles");
const IdString64 CONFIG_TYPE("config");
const IdString64 SHADER_LIBRARY_TYPE("shader_library");
const IdString64 PACKAGE_TYPE("package");

// Types whose live objects keep reading the resource they were made from and are not moved to a
// new one: the animation players' key streams, the skeletons and the state machines. Their reloads
// are refused, since the old resource would be freed under them. (A sound's voices stop when its
// old resource goes; the other types are looked up afresh or copied by their users.)
const IdString64 TYPES_READ_IN_PLACE[] = {IdString64("animation"), IdString64("bones"), IdString64("state_machine")};

void receive_script(void* game, DynamicConfigValue& message) { static_cast<MyGame*>(game)->on_console_script(message); }

const char* error_text(const LuaStack& result) {
  const char* text = lua_tostring(result.state, result.index(1));
  return text ? text : "(error object is not a string)";
}

}  // namespace

MyGame::MyGame(Application& application)
    : _allocator("mygame", *default_allocator(), true), _application(&application),
      _environment(application.resource_manager(), LuaEnvironment::memory_limit(application.settings()), &_allocator),
      _debugger(_environment, *console_server()),
      _script_jobs(*application.job_manager(), _allocator, *application.resource_manager()) {
  // A connected tool gets a moment to send what it wants in place before any script runs (the
  // debugger's breakpoints). Its other messages are held for the game's first update: the game
  // does not receive scripts yet.
  if (console_server()->connection_count() > 0) {
    for (u32 i = 0; i < START_PUMPS; ++i) {
      console_server()->update_only("lua_debugger");
      sleep_milliseconds(START_PUMP_MILLISECONDS);
    }
  }
  lua_State* L = _environment.state();
  try {
    _script_jobs.start_environments();
    load_script_interface(_environment, application);
    register_game_module(_environment, _script_jobs);
    check_init(_environment.require(application.required_setting("boot_script")));
    lua_settop(L, 0);
    check_init(_environment.call_global("init"));
  } catch (...) {
    // A failed start where fatal errors throw: the script jobs' environments go before the
    // members do, so that the game's memory is all back when the error leaves.
    _script_jobs.shutdown_script_jobs();
    lua_settop(L, 0);
    _environment.close_profiler_scopes();
    throw;
  }
  lua_settop(L, 0);
  _environment.close_profiler_scopes();
  console_server()->register_receiver("script", receive_script, this);
  _script_receiver = true;
}

MyGame::~MyGame() noexcept(false) {
  _script_jobs.shutdown_script_jobs();
  if (_script_receiver)
    console_server()->unregister_receiver("script");
  lua_State* L = _environment.state();
  lua_settop(L, 0);
  {
    // The program ends whatever "shutdown" does: past its budget a Lua error stops it, and the
    // rest of the program shuts down in order, before the watchdog's grace is over.
    static_assert(LuaEnvironment::SHUTDOWN_WALL_SECONDS < TerminationWatchdog::GRACE_SECONDS);
    const LuaEnvironment::Budget budget(_environment, LuaEnvironment::SHUTDOWN_BUDGET_SECONDS, 0,
                                        "the game's shutdown", LuaEnvironment::SHUTDOWN_WALL_SECONDS);
    bool missing = false;
    if (defined("shutdown", missing)) {
      const LuaStack result = _environment.call_global("shutdown");
      if (result.error)
        log_lua_error(result);
    }
  }
  lua_settop(L, 0);
  _environment.close_profiler_scopes();
}

void MyGame::check_init(const LuaStack& result) {
  // Lua's text first: it names the script, and the damaged file when a load refused one.
  XASSERT_SOURCE(!result.error, "Lua init error: %s", error_text(result));
}

void MyGame::log_lua_error(const LuaStack& result) { tundra::log_error("Lua", "%s", error_text(result)); }

bool MyGame::defined(const char* global, bool& missing) {
  // A global whose reading fails (a strict mode) is called, and the call gives the script's error.
  if (!_environment.global_is_nil(global)) {
    missing = false;
    return true;
  }
  if (!missing)
    tundra::log_error("Lua", "The boot script defines no global '%s': the game calls it %s, and calls nothing in its "
                      "place until it is defined again",
                      global, strcmp(global, "shutdown") == 0 ? "as it ends" : "every frame");
  missing = true;
  return false;
}

void MyGame::update(f32 dt) {
  ProfilerScope scope("MyGame::update");
  lua_State* L = _environment.state();
  lua_settop(L, 0);
  if (!defined("update", _update_missing))
    return;
  lua_pushnumber(L, dt);
  const LuaStack result = _environment.call_global("update", LuaStack(L, 0));
  const bool failed = result.error;
  if (failed)
    log_lua_error(result);
  lua_settop(L, 0);
  _environment.close_profiler_scopes();
  if (failed)
    sleep_milliseconds(UPDATE_ERROR_MILLISECONDS);
}

void MyGame::render() {
  ProfilerScope scope("MyGame::render");
  lua_State* L = _environment.state();
  const int top = lua_gettop(L);
  if (!defined("render", _render_missing))
    return;
  const LuaStack result = _environment.call_global("render");
  if (result.error)
    log_lua_error(result);
  lua_settop(L, top);
  _environment.close_profiler_scopes();
}

void MyGame::on_console_script(DynamicConfigValue& message) {
  const DynamicConfigValue* member = nullptr;
  if (message.is_object() && message.to_object().has("script"))
    member = &static_cast<const DynamicConfigValue&>(message)["script"];
  if (!member || !member->is_string()) {
    log_command("Usage: {\"type\": \"script\", \"script\": \"<Lua text>\"}: the message has no text \"script\"; "
                "nothing ran");
    return;
  }
  const std::string text = member->to_string().c_str();
  lua_State* L = _environment.state();
  const int top = lua_gettop(L);
  // The text and the conversion of its results run within the budget of text from outside: an
  // endless loop is stopped with a Lua error and the game goes on.
  const LuaEnvironment::Budget budget(_environment, LuaEnvironment::TEXT_BUDGET_SECONDS);
  const LuaStack result = _environment.execute_console_text(text.c_str());
  if (result.error) {
    log_lua_error(result);
  } else {
    // The converter runs without emptying the temporaries, so that results that are math values
    // still read as what the script returned.
    const char* converter = _environment.has_global("to_console_string") ? "to_console_string"
                            : _environment.has_global("tostring")         ? "tostring"
                                                                           : nullptr;
    const int results = lua_gettop(L);
    for (int i = result.index(1); i <= results; ++i) {
      if (converter) {
        _environment.get_global(converter);
        lua_pushvalue(L, i);
        _environment.call(1, -1);
      } else {
        lua_pushvalue(L, i);
      }
      const char* line = lua_tostring(L, -1);
      log_command("%s", line ? line : "nil");
      lua_settop(L, results);
    }
  }
  // Results go at once: many large results in one pump would otherwise fill the stack.
  lua_settop(L, top);
  _environment.close_profiler_scopes();
}

// One reply line per reload: what was reloaded, or why nothing was. The loads are checked: when
// one finds its data damaged, or the users of a resource cannot take its new data, every old
// resource goes back in place and the running game goes on with them. The steps, in order:
// reload_by_renderer (what the renderer reads in place), refuse_read_in_place, load_anew,
// resource_users::reload_refused, then apply_reload by type and the old resources' release.
void MyGame::reload(const IdString64& type, const IdString64& name) {
  if (reload_by_renderer(type, name))
    return;
  Application& app = *_application;
  ResourceManager& resources = *app.resource_manager();
  TempAllocator ta;
  // Copied: report names live in a ring that later reports overwrite.
  const String type_text(ta, type.report_name());
  const String name_text(ta, name.id() ? name.report_name() : "");
  // What the replies call the resources: "unit scene/crate", or "every unit".
  const std::string what = name.id() ? std::string(type_text.c_str()) + " " + name_text.c_str()
                                     : std::string("every ") + type_text.c_str();
  if (!resources.has_database()) {
    log_reload_refused(what.c_str(), "running from bundles, there is no compiled data to reload from",
                       Kept::NOTHING_SAID);
    return;
  }
  if (refuse_read_in_place(type, name, what.c_str(), type_text.c_str()))
    return;
  Vector<ReloadEntry> list(ta);
  load_anew(type, name, list);
  String reason(ta);
  if (resources.take_refusal(reason) || resource_users::reload_refused(app, type, name, list, reason)) {
    put_back(type, list);
    log_reload_refused(what.c_str(), reason.c_str(), name.id() ? Kept::ONE : Kept::EVERY);
    return;
  }
  if (list.empty()) {
    if (held_outside_packages(type, name, reason))
      log_reload_refused(what.c_str(), reason.c_str(), name.id() ? Kept::ONE : Kept::EVERY);
    else
      log_command("No matching item found");
    return;
  }
  // The new resources are in place from here on, whatever their users make of them.
  const bool applied = apply_reload(type, list, reason);
  release_reloaded_resources(*app.packages(), list);
  resources.destroy_reloaded(list);
  if (!applied)
    log_reload_refused(what.c_str(), reason.c_str(), Kept::NOTHING_SAID);
  else if (name.id() != 0)
    log_command("Reloaded %s", what.c_str());
  else
    log_command("Reloaded %u %s resources", list.size(), type_text.c_str());
}

// The render interface reads its configuration and its shader libraries in place: it reloads
// them itself, checked whole (a reload of the packages' copy freed what the renderer reads).
bool MyGame::reload_by_renderer(const IdString64& type, const IdString64& name) {
  Application& app = *_application;
  RenderInterface* renderer = app.render_interface();
  if (!renderer)
    return false;
  if (type == CONFIG_TYPE && (name.id() == 0 || name == renderer->config_name())) {
    const ConstConfigValue setting = app.settings()["render_config"];
    const char* text = name.id() != 0 && name.text() ? name.text()
                       : setting.is_string() && IdString64(setting.to_string()) == renderer->config_name()
                           ? setting.to_string()
                           : renderer->config_name().report_name();
    renderer->reload_config(text);
    return true;
  }
  if (type == SHADER_LIBRARY_TYPE) {
    if (name.id() == 0)
      log_reload_refused("every shader_library", "shader libraries reload one at a time, by name", Kept::NOTHING_SAID);
    else
      renderer->reload_shader_library(name.text() ? name.text() : name.report_name());
    return true;
  }
  return false;
}

bool MyGame::refuse_read_in_place(const IdString64& type, const IdString64& name, const char* what,
                                  const char* type_text) {
  for (const IdString64& t : TYPES_READ_IN_PLACE) {
    if (type != t)
      continue;
    if (name.id() != 0 && !_application->resource_manager()->find_online(type, name))
      log_command("No matching item found");
    else
      log_reload_refused(what, (std::string("live objects made from ") + type_text + " resources keep reading them").c_str(),
                         name.id() ? Kept::ONE : Kept::EVERY);
    return true;
  }
  return false;
}

bool MyGame::held_outside_packages(const IdString64& type, const IdString64& name, String& reason) {
  Application& app = *_application;
  if (name.id() == 0 || !app.resource_manager()->find_online(type, name))
    return false;
  const ConstConfigValue boot = app.settings()["boot_package"];
  if (type == PACKAGE_TYPE && boot.is_string() && IdString64(boot.to_string()) == name)
    reason = "it is the boot package's list, which the program read once at start to load the boot package and "
             "does not read again; reload the resources it lists by their type and name";
  else
    reason = "the program loaded it itself, outside every package, and has no package to reload it into";
  return true;
}

void MyGame::load_anew(const IdString64& type, const IdString64& name, Vector<ReloadEntry>& list) {
  // No resource has the empty type.
  if (type.id() == 0)
    return;
  reload_resources(*_application->packages(), type, name, list);
  _application->resource_manager()->reload(type, name, list);
}

void MyGame::put_back(const IdString64& type, Vector<ReloadEntry>& list) {
  // The new materials took the names in the material editor as they loaded: the running ones
  // take them back (the new ones, going, give up only names that are still theirs).
  MaterialEditor* editor = render_globals::material_editor();
  if (type == MATERIAL_TYPE && editor)
    for (const ReloadEntry& e : list)
      if (e.old_resource)
        editor->register_resource(e.name, static_cast<MaterialResource*>(e.old_resource));
  restore_reloaded_resources(*_application->packages(), list);
  _application->resource_manager()->restore_reloaded(list);
}

void* MyGame::reloaded(const ReloadEntry& e) const {
  return const_cast<void*>(_application->resource_manager()->find_online(e.type, e.name));
}

bool MyGame::apply_reload(const IdString64& type, const Vector<ReloadEntry>& list, String& failure) {
  if (type == LUA_TYPE)
    return apply_scripts(failure);
  if (type == UNIT_TYPE)
    apply_units(list);
  else if (type == TEXTURE_TYPE)
    apply_textures(list);
  else if (type == MATERIAL_TYPE)
    apply_materials(list);
  else if (type == PARTICLES_TYPE)
    apply_particles(list);
  return true;
}

// Every module runs again in the main environment and in every job environment. A module whose
// text raises ran up to the error: the error is logged and the reply gives its first line.
bool MyGame::apply_scripts(String& failure) {
  TempAllocator ta;
  String error(ta);
  bool ran = _environment.reload_packages(&error);
  if (!ran)
    tundra::log_error("Lua", "A module run again failed: %s", error.c_str());
  String job_error(ta);
  if (!_script_jobs.reload_environments(&job_error) && ran) {
    ran = false;
    error = job_error;
  }
  if (ran)
    return true;
  const char* text = error.c_str();
  const char* end = strchr(text, '\n');
  failure = String(ta, text, end ? u32(end - text) : u32(strlen(text)));
  return false;
}

void MyGame::apply_units(const Vector<ReloadEntry>& list) {
  RenderInterface* renderer = _application->render_interface();
  bool renderer_reads = false;
  for (const ReloadEntry& e : list) {
    renderer_reads = renderer_reads || (renderer && renderer->resource_generator().reads(e.old_resource));
    for (World* world : _application->worlds())
      world->reload_units(static_cast<UnitResource*>(e.old_resource), static_cast<UnitResource*>(reloaded(e)));
  }
  if (renderer_reads)
    set_up_renderer_again();
}

// The renderer draws with some units itself (the lights' proxy meshes): it is set up again on
// the new ones before the old go.
void MyGame::set_up_renderer_again() {
  RenderInterface* renderer = _application->render_interface();
  renderer->setup(renderer->config_name(), false);
}

void MyGame::apply_textures(const Vector<ReloadEntry>& list) {
  if (MaterialEditor* editor = render_globals::material_editor())
    for (const ReloadEntry& e : list)
      editor->texture_reloaded(static_cast<const TextureImage*>(e.old_resource),
                               static_cast<const TextureImage*>(reloaded(e)));
}

void MyGame::apply_materials(const Vector<ReloadEntry>& list) {
  MaterialEditor* editor = render_globals::material_editor();
  for (const ReloadEntry& e : list) {
    auto* new_materials = static_cast<MaterialResource*>(reloaded(e));
    auto* old_materials = static_cast<MaterialResource*>(e.old_resource);
    if (editor && old_materials && new_materials)
      editor->material_reloaded(*old_materials, *new_materials);
    for (World* world : _application->worlds())
      world->reload_materials(old_materials, new_materials);
  }
}

void MyGame::apply_particles(const Vector<ReloadEntry>& list) {
  for (const ReloadEntry& e : list)
    for (World* world : _application->worlds())
      world->particle_world()->reload_resource(e.old_resource, reloaded(e));
  _application->render_interface()->wait_until_idle();
}

void MyGame::shutdown_script_jobs() { _script_jobs.shutdown_script_jobs(); }

void MyGame::init_script_jobs() { _script_jobs.init_script_jobs(); }

namespace tundra {

Game* create_game(Application& application, Allocator& allocator) { return allocator.make_new<MyGame>(application); }

}  // namespace tundra
