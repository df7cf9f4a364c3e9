// One update of every input device against the cheapest thing a frame does with SDL: polling an
// empty event queue.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "engine/input/input_manager.h"
#include "foundation/config/const_config.h"
#include "foundation/memory/memory_globals.h"
#include "platform/input/input_state.h"

namespace tundra {
namespace {

void empty_event_poll(benchmark::State& state) {
  SDL_Event e;
  for (auto _ : state)
    benchmark::DoNotOptimize(SDL_PollEvent(&e));
}
BENCHMARK(empty_event_poll);

// What one refresh of SDL's pad devices costs (SDL looks for new devices each time).
void sdl_pad_refresh(benchmark::State& state) {
  for (auto _ : state)
    SDL_GameControllerUpdate();
}
BENCHMARK(sdl_pad_refresh);

// The default devices (window-fed keyboard and mouse) with a few window events a frame, and four
// pads of which `connected` are plugged in.
void input_update(benchmark::State& state) {
  const int connected = int(state.range(0));
  int devices[4];
  for (int i = 0; i < connected; ++i)
    devices[i] = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER,
                                           SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX, 0);
  {
    InputManager input{ConstConfigValue()};
    for (auto _ : state) {
      input.on_key_down(65, 1, true, false, false);
      input.on_raw_move({1.0f, 2.0f, 0.0f});
      input.update();
    }
  }
  for (int i = connected - 1; i >= 0; --i)
    SDL_JoystickDetachVirtual(devices[i]);
}
BENCHMARK(input_update)->Arg(0)->Arg(4);

}  // namespace
}  // namespace tundra

int main(int argc, char** argv) {
  if (!getenv("DISPLAY"))
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
  tundra::memory_globals_init();
  tundra::input_devices_start();
  SDL_InitSubSystem(SDL_INIT_VIDEO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SDL_Quit();
  tundra::memory_globals_shutdown();
  return 0;
}
