#include "platform/gpu/sdl/gl_window.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>

#include "platform/os/processor.h"
#include "platform/window/sdl/sdl_video.h"

namespace tundra::gpu::sdl {

SDL_Window* hidden_window_create(const char** failure) {
  if (!tundra::sdl::video_start()) {
    *failure = SDL_GetError();
    return nullptr;
  }
  SDL_Window* w = SDL_CreateWindow("gpu", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!w)
    *failure = SDL_GetError();
  return w;
}

void hidden_window_destroy(SDL_Window* window) {
  if (window)
    SDL_DestroyWindow(window);
}

void* context_create(SDL_Window* window, bool debug, const char** failure) {
  // Context flags only matter at context creation; the window's visual was fixed by the
  // attributes the video start set.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, debug ? SDL_GL_CONTEXT_DEBUG_FLAG : 0);
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (!context)
    *failure = SDL_GetError();
  // The driver starts its threads as it makes its first context (and more as its shader cache
  // fills: see swap).
  confine_threads_to_start_processors();
  return context;
}

void context_destroy(void* context) {
  if (context)
    SDL_GL_DeleteContext(context);
}

bool make_current(SDL_Window* window, void* context) {
  return SDL_GL_MakeCurrent(window, context) == 0;
}

void set_swap_interval(i32 interval) { SDL_GL_SetSwapInterval(interval); }

void swap(SDL_Window* window) {
  SDL_GL_SwapWindow(window);
  // Mesa's shader cache adds threads of its own while shaders compile, each on every processor
  // of the machine; they are put back onto the program's processors every so many frames.
  static std::atomic<u32> swaps{0};
  if (swaps.fetch_add(1, std::memory_order_relaxed) % 64 == 0)
    confine_threads_to_start_processors();
}

void drawable_size(SDL_Window* window, u32& width, u32& height) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  width = w > 0 ? u32(w) : 0;
  height = h > 0 ? u32(h) : 0;
}

void set_fullscreen(SDL_Window* window, bool fullscreen) {
  SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN : 0);
}

void* gl_proc_address(const char* name) { return SDL_GL_GetProcAddress(name); }

bool extension_supported(const char* name) { return SDL_GL_ExtensionSupported(name); }

const char* video_driver() { return tundra::sdl::video_driver(); }

u32 display_count() {
  int n = SDL_GetNumVideoDisplays();
  return n > 0 ? u32(n) : 0;
}

bool display(u32 i, char* name, u32 name_size, i32& x, i32& y, i32& width, i32& height) {
  SDL_Rect r;
  if (SDL_GetDisplayBounds(int(i), &r) != 0)
    return false;
  const char* n = SDL_GetDisplayName(int(i));
  snprintf(name, name_size, "%s", n ? n : "");
  x = r.x;
  y = r.y;
  width = r.w;
  height = r.h;
  return true;
}

}  // namespace tundra::gpu::sdl
