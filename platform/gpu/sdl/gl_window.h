#pragma once

#include "foundation/utility/types.h"

struct SDL_Window;

// The SDL side of the GL layer: the hidden window a device's context lives on, contexts, making
// them current on a window, swapping, and the displays.
namespace tundra::gpu::sdl {

// A hidden 1x1 GL window; null when SDL cannot make one (the reason is in *failure).
SDL_Window* hidden_window_create(const char** failure);
void hidden_window_destroy(SDL_Window* window);

// A GL 4.5 core context on window, current on the calling thread afterwards; null on failure.
void* context_create(SDL_Window* window, bool debug, const char** failure);
void context_destroy(void* context);
// Makes context current on window for the calling thread (null context: none current).
bool make_current(SDL_Window* window, void* context);
// The swap interval of the window the context is current on.
void set_swap_interval(i32 interval);
void swap(SDL_Window* window);
void drawable_size(SDL_Window* window, u32& width, u32& height);
void set_fullscreen(SDL_Window* window, bool fullscreen);
void* gl_proc_address(const char* name);
bool extension_supported(const char* name);

const char* video_driver();
u32 display_count();
// Name and desktop bounds of display i.
bool display(u32 i, char* name, u32 name_size, i32& x, i32& y, i32& width, i32& height);

}  // namespace tundra::gpu::sdl
