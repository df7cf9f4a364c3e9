// Start-up to the first frame, an empty frame and shutdown of the Application, each against a bare
// SDL program doing the least of the same: open a window and present once, poll an empty event
// queue or clear and swap a GL window, close the window. Both run headless on SDL's offscreen
// driver over the same software GL, in one SDL set-up. A frame of the game with an empty boot
// script against the empty frame without a game. And Gui.update_text and Gui.update_bitmap called by
// the game's script on a gui of the sample's font material. The reload of the render configuration
// and of a script, as the console asks them of the running game.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "application/application.h"
#include "application/command_line.h"
#include "application/rendering/render_interface.h"
#include "application/script/lua_resource.h"
#include "bench/support/sample_data.h"
#include "foundation/resource/resource_manager.h"
#include "application/script/lua_environment.h"
#include "game/my_game.h"
#include "foundation/memory/memory_globals.h"
#include "platform/os/clock.h"
#include "platform/window/sdl/sdl_video.h"

namespace tundra {
namespace {

std::string g_data_dir;

// Whether every swap of this program waits until GL has done the frame.
std::atomic<bool> g_finish_after_swap{false};

}  // namespace
}  // namespace tundra

// Every swap of this program comes here, the engine's on its render thread and the peer's alike,
// and goes on to SDL's. Where a frame row asks for it, the swap then waits until GL has done the
// frame (glFinish, on the thread whose context it is), so both sides wait for the same GL work.
extern "C" void SDL_GL_SwapWindow(SDL_Window* window) {
  using Swap = void (*)(SDL_Window*);
  static const Swap swap = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "SDL_GL_SwapWindow"));
  swap(window);
  if (tundra::g_finish_after_swap.load(std::memory_order_relaxed)) {
    using Finish = void (*)();
    reinterpret_cast<Finish>(SDL_GL_GetProcAddress("glFinish"))();
  }
}

namespace tundra {
namespace {

// Sets, for one benchmark, whether swaps wait for GL (argument 1) or not (0).
struct FinishAfterSwap {
  explicit FinishAfterSwap(const benchmark::State& state) { g_finish_after_swap = state.range(0) != 0; }
  ~FinishAfterSwap() { g_finish_after_swap = false; }
};

// The program's game over a boot script of the source given, put online before the game starts and
// taken away after it; reloads go to the program's game.
class BootScriptGame : public Game {
public:
  BootScriptGame(Application& app, const char* source) : _app(app) {
    u32 size;
    void* bytes = lua_resource::compile_source(app, source, u32(strlen(source)), "bench/empty_boot.lua", true, size);
    app.resource_manager()->set("lua", IdString64("bench/empty_boot"), app, bytes);
    _game = create_game(app, app);
  }
  ~BootScriptGame() noexcept(false) override {
    _app.make_delete(_game);
    _app.resource_manager()->unload("lua", IdString64("bench/empty_boot"), _app);
  }
  void update(f32 dt) override { _game->update(dt); }
  void render() override { _game->render(); }
  void reload(const IdString64& type, const IdString64& name) override { _game->reload(type, name); }
  LuaEnvironment& environment() { return static_cast<MyGame*>(_game)->environment(); }

private:
  Application& _app;
  Game* _game;
};

// A boot script whose functions do nothing.
Game* empty_boot_game(Application& app, Allocator& allocator) {
  return allocator.make_new<BootScriptGame>(
      app, "function init() end function update(dt) end function render() end function shutdown() end");
}

// The Application reads "bench.ini" from the compiled sample. Its service objects go on the
// default allocator: the application static arena never gives memory back, and these runs make
// thousands of Applications.
struct BenchApplication {
  explicit BenchApplication(GameFactory game = nullptr)
      : command_line(arguments()),
        application(&command_line, *default_allocator(), *default_allocator(), game) {}
  static Vector<String> arguments() { return bench::bench_arguments(g_data_dir); }
  CommandLine command_line;
  Application application;
};

void BM_ApplicationStartToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const u64 start = performance_counter();
    BenchApplication* b = new BenchApplication;
    b->application.init();
    b->application.update();
    state.SetIterationTime(counter_seconds(start, performance_counter()));
    delete b;
  }
}
BENCHMARK(BM_ApplicationStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SdlOpenWindowAndPresentOnce(benchmark::State& state) {
  for (auto _ : state) {
    const u64 start = performance_counter();
    SDL_Window* w = SDL_CreateWindow("peer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, 0);
    if (!w || !SDL_GetWindowSurface(w) || SDL_UpdateWindowSurface(w) != 0) {
      state.SkipWithError(SDL_GetError());
      break;
    }
    state.SetIterationTime(counter_seconds(start, performance_counter()));
    SDL_DestroyWindow(w);
  }
}
BENCHMARK(BM_SdlOpenWindowAndPresentOnce)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A frame with nothing to draw: the pumps, the wait for the previous frame's fence, a present of
// the window's swap chain on the render thread and a new fence. That wait is for the render
// thread's work on the processor only: its GL work may still be under way. With argument 0 nothing
// more is waited for, as BM_SdlGlClearAndSwap/0 waits for nothing; with argument 1 each frame
// then waits until the render thread is idle, its swap having waited for GL, as the peer's frame
// does in BM_SdlGlClearAndSwap/1.
void BM_ApplicationEmptyFrame(benchmark::State& state) {
  BenchApplication b;
  b.application.init();
  const FinishAfterSwap finish(state);
  RenderInterface& ri = *b.application.render_interface();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.application.update());
    if (state.range(0))
      ri.wait_until_idle();
  }
}
BENCHMARK(BM_ApplicationEmptyFrame)->Arg(0)->Arg(1)->UseRealTime();

// The same frame with the game running a boot script that does nothing: the calls into Lua for
// "update" and "render", the profiler scopes and the stack and temporaries emptied around them.
void BM_ApplicationFrameWithEmptyBootScript(benchmark::State& state) {
  BenchApplication b(empty_boot_game);
  b.application.init();
  for (auto _ : state)
    benchmark::DoNotOptimize(b.application.update());
}
BENCHMARK(BM_ApplicationFrameWithEmptyBootScript)->UseRealTime();

// A boot script that draws a text and a bitmap of the sample's font material on a screen gui;
// `texts(n)` and `bitmaps(n)` update them n times, checking each call's arguments as a script's
// update does.
Game* gui_boot_game(Application& app, Allocator& allocator) {
  static const char source[] = R"(
      function init()
        world = Application.new_world()
        gui = World.create_screen_gui(world, "material", "fonts/sample")
        text = Gui.text(gui, "touches 0", "fonts/sample", 24, "sample", Vector2(16, 16))
        bitmap = Gui.bitmap(gui, "sample", Vector2(0, 0), Vector2(8, 8))
      end
      function texts(n)
        for i = 1, n do Gui.update_text(gui, text, "touches 0", "fonts/sample", 24, "sample", Vector2(16, 16)) end
      end
      function bitmaps(n)
        for i = 1, n do Gui.update_bitmap(gui, bitmap, "sample", Vector2(0, 0)) end
      end
      function update(dt) World.update(world, dt) end
      function render() end
      function shutdown() World.destroy_gui(world, gui) Application.release_world(world) end
    )";
  return allocator.make_new<BootScriptGame>(app, source);
}

// Gui.update_text (first argument 0) or Gui.update_bitmap (1) in the running game, as many calls a
// frame as the second argument says, and a frame between batches (not timed). A game that updates
// its gui many times a frame fills that frame's state stream with the calls' messages: what a call
// costs must not grow with the calls before it in the frame.
void BM_LuaGuiUpdateInTheGame(benchmark::State& state) {
  BenchApplication b(gui_boot_game);
  b.application.init();
  b.application.update();
  LuaEnvironment& env = static_cast<BootScriptGame*>(b.application.game())->environment();
  lua_State* L = env.state();
  const char* function = state.range(0) ? "bitmaps" : "texts";
  const i64 calls = state.range(1);
  for (auto _ : state) {
    const u64 start = performance_counter();
    lua_pushnumber(L, lua_Number(calls));
    LuaStack s = env.call_global(function, LuaStack(L, 0));
    state.SetIterationTime(counter_seconds(start, performance_counter()));
    if (s.error) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    lua_settop(L, 0);
    b.application.update();
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_LuaGuiUpdateInTheGame)
    ->ArgsProduct({{0, 1}, {2000, 20000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A boot script that requires the sample's module "scripts/orbit", as the sample's boot script
// does, and does nothing more.
Game* reload_boot_game(Application& app, Allocator& allocator) {
  return allocator.make_new<BootScriptGame>(app, "orbit = require \"scripts/orbit\" function init() end "
                                                 "function update(dt) end function render() end function shutdown() end");
}

// A reload as the console command "reload" asks it of the running game: the render configuration
// "core/renderer" (argument 0), read anew from the compiled data, checked whole and set up again
// once the render thread is idle; or the script "scripts/orbit" (1), read anew and every module run
// again. Timed until the render thread is idle; a frame between reloads (not timed).
void BM_ApplicationReload(benchmark::State& state) {
  BenchApplication b(reload_boot_game);
  b.application.init();
  b.application.update();
  Game& game = *b.application.game();
  RenderInterface& ri = *b.application.render_interface();
  const IdString64 type(state.range(0) ? "lua" : "config");
  const IdString64 name(state.range(0) ? "scripts/orbit" : "core/renderer");
  for (auto _ : state) {
    const u64 start = performance_counter();
    game.reload(type, name);
    ri.wait_until_idle();
    state.SetIterationTime(counter_seconds(start, performance_counter()));
    b.application.update();
  }
}
BENCHMARK(BM_ApplicationReload)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The least a GL program does per frame: drain the events, clear the window and swap it. With
// argument 1 the swap waits until GL has done the frame, as the engine's does in
// BM_ApplicationEmptyFrame/1; with 0 it does not, and the driver may leave the clear undone when
// the frame's time is taken, as in BM_ApplicationEmptyFrame/0.
void BM_SdlGlClearAndSwap(benchmark::State& state) {
  SDL_Window* w = SDL_CreateWindow("peer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, SDL_WINDOW_OPENGL);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GLContext context = w ? SDL_GL_CreateContext(w) : nullptr;
  using ClearColor = void (*)(float, float, float, float);
  using Clear = void (*)(unsigned);
  auto clear_color = reinterpret_cast<ClearColor>(SDL_GL_GetProcAddress("glClearColor"));
  auto clear = reinterpret_cast<Clear>(SDL_GL_GetProcAddress("glClear"));
  const FinishAfterSwap finish(state);
  if (!context || !clear_color || !clear) {
    state.SkipWithError(SDL_GetError());
  } else {
    SDL_GL_SetSwapInterval(0);
    clear_color(0.f, 0.f, 0.f, 0.f);
    SDL_Event e;
    for (auto _ : state) {
      while (SDL_PollEvent(&e)) {
      }
      clear(0x4000);  // the colour buffer
      SDL_GL_SwapWindow(w);
    }
  }
  if (context) {
    SDL_GL_MakeCurrent(w, nullptr);
    SDL_GL_DeleteContext(context);
  }
  if (w)
    SDL_DestroyWindow(w);
}
BENCHMARK(BM_SdlGlClearAndSwap)->Arg(0)->Arg(1)->UseRealTime();

void BM_SdlEmptyEventPoll(benchmark::State& state) {
  SDL_Window* w = SDL_CreateWindow("peer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, 0);
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(SDL_PollEvent(&e));
  SDL_DestroyWindow(w);
}
BENCHMARK(BM_SdlEmptyEventPoll);

void BM_ApplicationShutdown(benchmark::State& state) {
  for (auto _ : state) {
    BenchApplication* b = new BenchApplication;
    b->application.init();
    b->application.update();
    const u64 start = performance_counter();
    delete b;
    state.SetIterationTime(counter_seconds(start, performance_counter()));
  }
}
BENCHMARK(BM_ApplicationShutdown)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SdlCloseWindow(benchmark::State& state) {
  for (auto _ : state) {
    SDL_Window* w = SDL_CreateWindow("peer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, 0);
    SDL_GetWindowSurface(w);
    SDL_UpdateWindowSurface(w);
    const u64 start = performance_counter();
    SDL_DestroyWindow(w);
    state.SetIterationTime(counter_seconds(start, performance_counter()));
  }
}
BENCHMARK(BM_SdlCloseWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Compiles the sample tree with the program into dir/data; false when that failed.
bool compile_sample(const std::string& dir) {
  std::string data;
  if (!bench::compile_sample(dir, data))
    return false;
  g_data_dir = data;
  std::ofstream(data + "/bench.ini") << "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                        "console_port = 14148\nboot_script = \"bench/empty_boot\"\n";
  return true;
}

}  // namespace
}  // namespace tundra

int main(int argc, char** argv) {
  // Headless for both sides, whatever display the machine has.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::string pattern = (std::filesystem::temp_directory_path() / "tundra-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  tundra::memory_globals_init();
  int result = 1;
  if (tundra::compile_sample(dir) && tundra::sdl::video_start()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    result = 0;
  }
  tundra::memory_globals_shutdown();
  std::filesystem::remove_all(dir);
  return result;
}
