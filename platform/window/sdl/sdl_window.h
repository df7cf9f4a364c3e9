#pragma once

struct SDL_Window;

namespace tundra {

struct NativeWindow;

// The SDL window behind a native window, for the code that draws into it (the GL context).
SDL_Window* sdl_window(NativeWindow* window);

}  // namespace tundra
