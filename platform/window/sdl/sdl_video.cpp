#include "platform/window/sdl/sdl_video.h"

#include <SDL2/SDL.h>

#include <cstdlib>

namespace tundra::sdl {

namespace {

bool has_display() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

void set_hints() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
}

bool video_start() {
  static const bool started = [] {
    set_hints();
    // A hint of normal priority: an SDL_VIDEODRIVER set in the environment still wins.
    if (!has_display())
      SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
      return false;
    // Key messages are all the engine reads; text input would only queue messages nobody takes.
    SDL_StopTextInput();
    return true;
  }();
  return started;
}

const char* video_driver() {
  const char* name = SDL_GetCurrentVideoDriver();
  return name ? name : "";
}

}  // namespace tundra::sdl
