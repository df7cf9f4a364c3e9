#include "fuzz/application/script/call_sequence_fuzz_target.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "application/application.h"
#include "application/command_line.h"
#include "application/script/interface/if_script.h"
#include "application/script/lua_environment.h"
#include "foundation/error/error.h"
#include "foundation/resource/resource_package.h"
#include "fuzz/support/fuzz_sample.h"

namespace tundra {
namespace {

using namespace fuzz;

// Inputs past this size add nothing a shorter run of steps does not reach.
constexpr size_t LARGEST_INPUT = 4096;
// How many more blocks than after the first input that made calls the Application may hold.
constexpr u32 HELD_MARGIN = 1024;
// The scripts' memory limit: small, so that the driver's allocations sized near it stay quick.
constexpr u64 SCRIPT_MEMORY_LIMIT = 64u << 20;

// The choices of the input under way.
const uint8_t* g_at = nullptr;
const uint8_t* g_end = nullptr;

bool input_left() { return g_end - g_at >= 2; }

int pick(lua_State* L) {
  const auto n = lua_Integer(luaL_checknumber(L, 1));
  lua_Integer chosen = 0;
  if (input_left()) {
    chosen = lua_Integer(g_at[0] | (g_at[1] << 8));
    g_at += 2;
  }
  lua_pushnumber(L, n > 0 ? lua_Number(chosen % n) : 0);
  return 1;
}

std::string g_sample_data, g_script_path, g_reference_path;

// What lives for the whole process: the Application on the sample, started once.
struct Host {
  // Thread-safe: the Application's threads (render, loader, pool) allocate from it as well.
  TraceAllocator* app_allocator = new TraceAllocator(nullptr, backing(), true);
  CommandLine* command_line = nullptr;
  Application* app = nullptr;
  std::string script, reference;
  // Made before the Application: reports of its start-up count too.
  FatalReports reports;
  u32 first_held = 0;

  Host() {
    if (g_sample_data.empty())
      finding("set-up", "no sample: set_call_sequence_sample");
    // The sample's data with settings of its own: no game, a console on a port of the system's
    // choosing.
    const std::string data = fresh_folder("call_sequence") + "/data";
    std::filesystem::copy(g_sample_data, data, std::filesystem::copy_options::recursive);
    std::ofstream(data + "/fuzz.ini", std::ios::binary)
        << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\nconsole_port = 0\n";
    Vector<String> args(*app_allocator);
    for (const std::string& a : {std::string("bramble_linux_dev"), std::string("-ini"), std::string("fuzz"),
                                 std::string("-data-dir"), data})
      args.push_back(String(*app_allocator, a.c_str()));
    command_line = app_allocator->make_new<CommandLine>(args);
    app = app_allocator->make_new<Application>(command_line, *app_allocator, *app_allocator);
    app->init();
    reports.check("start-up");
    if (!app->started())
      frame(*app, "start-up");
    script = read_file(g_script_path);
    if (!g_reference_path.empty() && (reference = read_file(g_reference_path)).empty())
      finding("set-up", ("no Lua reference at " + g_reference_path).c_str());
    if (script.empty())
      finding("set-up", ("no call-sequence script at " + g_script_path).c_str());
  }
};

Host& host() {
  static Host* h = new Host;  // never destroyed: the process ends with the last input
  return *h;
}

// Runs the code; the error's text, or empty.
std::string run(LuaEnvironment& env, const char* code) {
  lua_State* L = env.state();
  LuaStack s = env.execute_string(code);
  std::string error;
  if (s.error) {
    const char* t = lua_tostring(L, s.index(1));
    error = t ? t : "(not a string)";
  }
  lua_settop(L, 0);
  return error;
}

// Gives back every world and package the input made, as the game's end of a level does.
void release_what_the_input_made(Application& app) {
  while (!app.worlds().empty())
    app.release_world(app.worlds()[0]);
  Vector<ResourcePackage*>& packages = *app.packages();
  for (u32 i = packages.size(); i-- > 0;) {
    ResourcePackage* p = packages[i];
    if (p == app.boot_package())
      continue;
    if (p->state() == ResourcePackage::QUEUED || p->state() == ResourcePackage::LOADED)
      p->flush();
    packages.erase(p);
    default_allocator()->make_delete(p);
  }
}

}  // namespace

void set_call_sequence_sample(const std::string& data, const std::string& script, const std::string& reference) {
  g_sample_data = data;
  g_script_path = script;
  g_reference_path = reference;
}

int fuzz_call_sequence(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT)
    return 0;
  Host& h = host();
  Application& app = *h.app;
  g_at = data;
  g_end = data + size;

  TraceAllocator* script_allocator = new TraceAllocator(nullptr, backing(), false);
  {
    LuaEnvironment env(app.resource_manager(), SCRIPT_MEMORY_LIMIT, script_allocator);
    lua_State* L = env.state();
    load_script_interface(env, app);
    lua_register(L, "pick", pick);
    lua_pushnumber(L, lua_Number(SCRIPT_MEMORY_LIMIT));
    lua_setglobal(L, "memory_limit");
    if (!h.reference.empty()) {
      lua_pushlstring(L, h.reference.data(), h.reference.size());
      lua_setglobal(L, "reference");
    }
    std::string error = run(env, "Application.set_autoload_enabled(true)\nw = Application.new_world()");
    if (error.empty())
      error = run(env, h.script.c_str());
    // A fatal error that stopped it reaches the script as "C++ exception": its report says what.
    if (!error.empty())
      finding("the driver did not start", (error + "\n" + h.reports.take()).c_str());
    for (u32 i = 0; input_left(); ++i) {
      // The frame goes on around the scripts' calls, as in the program.
      if (i % 20 == 0)
        frame(app, "frame");
      error = run(env, "step()");
      // As the game does after each script entry: scopes a call opened and left open end here.
      env.close_profiler_scopes();
      lua_getglobal(L, "last");
      const std::string last = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      // A fatal error throws here: it reaches the script as its error, after its report. Either
      // is left out when TUNDRA_FUZZ_SKIP names it or the call.
      const std::string reports = h.reports.take();
      const std::string failure = error.empty() ? reports : error + "\n" + reports;
      if (!failure.empty() && !skipped(failure.c_str()) && !skipped(last.c_str()))
        finding(last.c_str(), failure.c_str());
      if (lua_gettop(L) != 0)
        finding("the stack is not balanced", last.c_str());
    }
    lua_settop(L, 0);
  }
  release_what_the_input_made(app);
  // What the released worlds held on the render side goes on the render thread at the next
  // frames: counted before them, a world of 150 lamps still held some 2,000 blocks.
  for (int i = 0; i < 3; ++i)
    frame(app, "teardown frame");
  h.reports.check("teardown");
  if (script_allocator->allocations() != 0)
    finding("leak", "the script environment's allocator is not empty after the input");
  delete script_allocator;
  // What an input leaves on the Application's allocator varies with what it loaded and what
  // stays cached (autoloaded resources, pools grown to their peak), by a few hundred blocks; a
  // block or more kept per input passes any bound in a long run.
  const u32 held = h.app_allocator->allocations();
  if (h.first_held == 0 && g_at != data) {
    h.first_held = held;
  } else if (h.first_held != 0 && held > h.first_held + HELD_MARGIN) {
    finding("the Application's allocator grows",
            (std::to_string(held) + " blocks, " + std::to_string(h.first_held) + " after the first input that made calls")
                .c_str());
  }
  return 0;
}

}  // namespace tundra
