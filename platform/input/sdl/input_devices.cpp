#include "platform/input/sdl/input_devices.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>

#include "platform/input/input_state.h"
#include "platform/window/sdl/sdl_video.h"

namespace tundra {

namespace {

// Wheel events may be queued from any thread.
std::atomic<i32> g_wheel{0};

int watch_wheel(void*, SDL_Event* e) {
  if (e->type == SDL_MOUSEWHEEL) {
    f32 y = e->wheel.preciseY != 0.0f ? e->wheel.preciseY : f32(e->wheel.y);
    if (e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
      y = -y;
    g_wheel.fetch_add(i32(lroundf(y * 120.0f)), std::memory_order_relaxed);
  }
  return 1;
}

}  // namespace

namespace sdl {

i32 take_wheel_motion() { return g_wheel.exchange(0, std::memory_order_relaxed); }

}  // namespace sdl

bool input_devices_start() {
  static const bool started = [] {
    sdl::set_hints();
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
      return false;
    // Pads are read as state when they are polled; as events they would only fill the queue.
    SDL_GameControllerEventState(SDL_IGNORE);
    SDL_JoystickEventState(SDL_IGNORE);
    SDL_AddEventWatch(watch_wheel, nullptr);
    return true;
  }();
  return started;
}

}  // namespace tundra
