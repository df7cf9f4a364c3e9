// Gui.rect through Lua against Gui::rect called from C++, both writing their primitive messages
// into a stream set that is emptied after every BATCH rectangles, on one thread.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "application/gui/gui.h"
#include "application/script/interface/if_gui.h"
#include "application/script/lua_environment.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {
namespace {

constexpr int BATCH = 10000;

const char* const SCRIPT = R"(
function rects(n)
  local size, colour = Vector2(10, 10), Color(255, 0, 0)
  for i = 1, n do Gui.rect(gui, Vector2(i, 2, 1), size, colour) end
end
)";

// A gui bound to a stream set, as a world's gui is to its state reflection.
struct BoundGui {
  // Immediate: each batch is a frame of its own, as the set is emptied after it.
  BoundGui() : set(*default_allocator(), nullptr), current(&set), gui(*default_allocator(), immediate(), nullptr) {
    gui.state.handle = 0;
    gui.state.current_set = &current;
  }
  static GuiSettings immediate() {
    GuiSettings s;
    s.immediate = true;
    return s;
  }
  StateStreamSet set;
  StateStreamSet* current;
  Gui gui;
};

void BM_LuaGuiRect(benchmark::State& state) {
  BoundGui g;
  auto env = std::make_unique<LuaEnvironment>(nullptr);
  lua_State* L = env->state();
  load_gui_interface(*env);
  LuaStack(L, 0).push_pointer(&g.gui);
  lua_setglobal(L, "gui");
  if (env->execute_string(SCRIPT).error)
    abort();
  lua_settop(L, 0);
  for (auto _ : state) {
    lua_pushnumber(L, BATCH);
    LuaStack s = env->call_global("rects", LuaStack(L, 0));
    if (s.error) {
      fprintf(stderr, "%s\n", lua_tostring(L, s.index(1)));
      abort();
    }
    lua_settop(L, 0);
    g.set.reset();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_LuaGuiRect)->Unit(benchmark::kMillisecond);

void BM_CppGuiRect(benchmark::State& state) {
  BoundGui g;
  for (auto _ : state) {
    for (int i = 1; i <= BATCH; ++i) {
      const GuiPlacement p = {f32(i), 2.0f, 10.0f, 10.0f, 1, 0xFFFF0000u};
      g.gui.rect(g.gui.next_id++, p);
    }
    g.set.reset();
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_CppGuiRect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
