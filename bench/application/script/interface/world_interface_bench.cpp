// World.spawn_unit and World.destroy_unit through Lua against World::spawn_unit and
// World::destroy_unit called from C++, in the Application on the compiled sample (headless); and
// Application.console_send of a table of 100 entries against ConsoleServer::send of the same tree
// built in C++, with one client reading on loopback. Run from a release build, interleaved, as the
// machine's load moves the figures:
//   build/release/bin/bench_world_interface --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lua.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/application.h"
#include "application/command_line.h"
#include "application/script/interface/if_script.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "application/world/world.h"
#include "bench/support/sample_data.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "platform/net/socket.h"
#include "platform/window/sdl/sdl_video.h"
#include "tests/support/loopback.h"

namespace tundra {
namespace {

// Units spawned and destroyed per iteration; the frame between iterations takes their records.
constexpr int UNITS = 100;
constexpr int ENTRIES = 100;

std::string g_data_dir;

// The Application on the sample, a world and the main environment with every module.
struct Scene {
  Scene() : command_line(arguments()), application(&command_line, *default_allocator(), *default_allocator()) {
    application.init();
    env = std::make_unique<LuaEnvironment>(application.resource_manager());
    load_script_interface(*env, application);
    lua_State* L = env->state();
    if (env->execute_string("Application.set_autoload_enabled(true)\n"
                            "w = Application.new_world()\n"
                            "function spawn_and_destroy(n)\n"
                            "  for i = 1, n do World.destroy_unit(w, World.spawn_unit(w, 'scene/crate')) end\n"
                            "end\n"
                            "World.destroy_unit(w, World.spawn_unit(w, 'scene/crate'))")
            .error)
      abort();
    lua_settop(L, 0);
    world = application.worlds()[0];
  }
  ~Scene() {
    env.reset();
    while (!application.worlds().empty())
      application.release_world(application.worlds()[0]);
  }
  static Vector<String> arguments() { return bench::bench_arguments(g_data_dir); }
  CommandLine command_line;
  Application application;
  std::unique_ptr<LuaEnvironment> env;
  World* world = nullptr;
};

// One scene for every benchmark here, so each pair differs only in the calls: a second
// Application in the process would start from other memory and threads, and the Application
// owns the process's console server.
std::unique_ptr<Scene> g_scene;
Scene& scene() {
  if (!g_scene)
    g_scene = std::make_unique<Scene>();
  return *g_scene;
}

void BM_LuaSpawnAndDestroyUnit(benchmark::State& state) {
  Scene& s = scene();
  lua_State* L = s.env->state();
  for (auto _ : state) {
    lua_getglobal(L, "spawn_and_destroy");
    lua_pushinteger(L, UNITS);
    if (lua_pcall(L, 1, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    state.PauseTiming();
    s.application.update();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * UNITS);
}
BENCHMARK(BM_LuaSpawnAndDestroyUnit)->Unit(benchmark::kMicrosecond);

void BM_CppSpawnAndDestroyUnit(benchmark::State& state) {
  Scene& s = scene();
  const IdString64 name("scene/crate");
  Matrix4x4 pose = {};
  pose.v[0] = pose.v[5] = pose.v[10] = pose.v[15] = 1;
  for (auto _ : state) {
    for (int i = 0; i < UNITS; ++i)
      s.world->destroy_unit(s.world->spawn_unit(name, pose));
    state.PauseTiming();
    s.application.update();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * UNITS);
}
BENCHMARK(BM_CppSpawnAndDestroyUnit)->Unit(benchmark::kMicrosecond);

// One client on loopback that reads everything the server sends.
class Reader {
public:
  explicit Reader(u32 port) {
    _fd = test::connect_loopback(port);
    if (_fd < 0)
      abort();
    _thread = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      while (::recv(_fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    });
  }
  ~Reader() {
    ::shutdown(_fd, SHUT_RDWR);
    _thread.join();
    ::close(_fd);
  }

private:
  int _fd;
  std::thread _thread;
};

// The scene Application's console server (on a port the system chose) with the reader connected
// and accepted.
std::unique_ptr<Reader> g_reader;
ConsoleServer& console() {
  scene();
  ConsoleServer& server = *console_server();
  if (!g_reader) {
    g_reader = std::make_unique<Reader>(server.port());
    server.update();
  }
  return server;
}

// {type = "bench", i = 1, ..., values = {1.5, 2.5, ...}}: ENTRIES entries in all.
const char* const TABLE_SCRIPT = R"(
message = {type = "bench", values = {}}
for i = 1, 49 do message["key" .. i] = i * 0.5 end
for i = 1, 50 do message.values[i] = i + 0.5 end
)";

void BM_LuaConsoleSend(benchmark::State& state) {
  ConsoleServer& server = console();
  LuaEnvironment& env = *scene().env;
  lua_State* L = env.state();
  if (env.execute_string(TABLE_SCRIPT).error)
    abort();
  lua_settop(L, 0);
  for (auto _ : state) {
    lua_getglobal(L, "Application");
    lua_getfield(L, -1, "console_send");
    lua_getglobal(L, "message");
    if (lua_pcall(L, 1, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    lua_pop(L, 1);
    server.update();
  }
}
BENCHMARK(BM_LuaConsoleSend);

void BM_CppConsoleSend(benchmark::State& state) {
  ConsoleServer& server = console();
  Allocator& a = *default_allocator();
  char key[16];
  for (auto _ : state) {
    DynamicConfigValue message(a);
    message[String(a, "type")].set_string("bench");
    for (int i = 1; i <= 49; ++i) {
      snprintf(key, sizeof key, "key%d", i);
      message[String(a, key)].set_float(f32(i) * 0.5f);
    }
    // Taken after the other members: inserting one may move the rest.
    DynamicConfigValue& values = message[String(a, "values")];
    values.make_array();
    for (int i = 1; i <= 50; ++i)
      values[u32(i - 1)].set_float(f32(i) + 0.5f);
    server.send(message);
    server.update();
  }
}
BENCHMARK(BM_CppConsoleSend);

}  // namespace
}  // namespace tundra

int main(int argc, char** argv) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::string pattern = (std::filesystem::temp_directory_path() / "tundra-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  tundra::memory_globals_init();
  int result = 1;
  if (tundra::bench::compile_sample(dir, tundra::g_data_dir) && tundra::sdl::video_start()) {
    std::ofstream(tundra::g_data_dir + "/bench.ini") << "boot_package = \"packages/boot\"\n"
                                                        "render_config = \"core/renderer\"\nconsole_port = 0\n";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tundra::g_reader.reset();
    tundra::g_scene.reset();
    benchmark::Shutdown();
    result = 0;
  }
  tundra::memory_globals_shutdown();
  std::filesystem::remove_all(dir);
  return result;
}
