#pragma once

namespace tundra::sdl {

// Starts SDL's video and event subsystem once for the rest of the process; later calls only
// report how that went. The start chooses the video driver: an explicit SDL_VIDEODRIVER wins; without a
// display (neither DISPLAY nor WAYLAND_DISPLAY set) the offscreen driver is chosen, so the program
// also runs headless. False when SDL cannot start (SDL_GetError tells why).
bool video_start();

// Settings every part of SDL the engine starts needs before it starts: the engine handles its own
// signals and ends its frame loop on a window's close request, so SDL neither catches SIGINT nor
// posts a quit message of its own; pads are read whichever window has the focus.
void set_hints();

// Frees what SDL keeps for the calling thread (its error text, the GL context current there). A
// thread the engine started calls it last when it has used SDL: SDL frees it only for its own.
void thread_end();

// The name of the video driver in use ("x11", "offscreen", ...).
const char* video_driver();

}  // namespace tundra::sdl
