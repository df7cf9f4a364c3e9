#include "platform/window/sdl/sdl_video.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/processor.h"

namespace tundra::sdl {

namespace {

bool has_display() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Mesa's software rasterizer starts a thread per processor; older versions count every processor
// of the machine, whatever the processors the process was started on: a program started on two
// of eight (taskset, a container's share) would run eight rasterizer threads on them. It reads LP_NUM_THREADS as it makes its
// screen, so the number is set before any GL library is loaded; a number the user set stays. On
// one processor it draws on the calling thread (0), as it does by itself on a one-processor machine.
void size_software_rasterizer() {
  if (getenv("LP_NUM_THREADS"))
    return;
  const u32 processors = start_processor_count();
  char threads[16];
  snprintf(threads, sizeof threads, "%u", processors > 1 ? processors : 0);
  setenv("LP_NUM_THREADS", threads, 0);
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
    size_software_rasterizer();
    // A hint of normal priority: an SDL_VIDEODRIVER set in the environment still wins.
    if (!has_display())
      SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
      return false;
    // Every window may carry the GPU device's context, and a window's visual is fixed when it
    // is made, so the GL settings come before any window: 4.5 core, no depth buffer (the
    // engine's depth lives in its own textures) and no sRGB window (the present copies the
    // already encoded image).
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // SDL unloads the GL library when its last GL window closes. Headless, that library is
    // Mesa's EGL, which keeps process-wide state that unloading leaves unreachable (and starting
    // it again is slow), so it stays loaded for the process. Failing here fails nothing: the
    // first GL window loads it again and reports what is wrong.
    if (strcmp(video_driver(), "offscreen") == 0)
      SDL_GL_LoadLibrary(nullptr);
    // Key messages are all the engine reads; text input would only queue messages nobody takes.
    SDL_StopTextInput();
    return true;
  }();
  return started;
}

void thread_end() { SDL_TLSCleanup(); }

const char* video_driver() {
  const char* name = SDL_GetCurrentVideoDriver();
  return name ? name : "";
}

}  // namespace tundra::sdl
