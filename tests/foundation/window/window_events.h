/*
 * Builds SDL events by hand and checks what a Window makes of them. Each push function fills a
 * zeroed event, addresses it to the window by its SDL id and queues it; listeners hear of it only
 * when the window's update() reads the queue. ListenerRecorder turns those calls into text lines
 * in the order they arrive, and take() hands them over for comparison.
 */
#pragma once

// Messages for a window, pushed into SDL's queue as the system would queue them, and a recorder of
// what the window's listeners receive.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/window/window.h"
#include "platform/window/sdl/sdl_window.h"

namespace tundra::test {

// Runs a test executable headless under SDL's offscreen video driver, whatever display the
// machine has: register it before the first window is made.
class OffscreenEnvironment : public ::testing::Environment {
public:
  // SDL reads the driver name when its video part starts, so a later change would have no effect.
  // The 1 replaces a value that is already set. Without DISPLAY, creating a child window fails the
  // same way on every machine.
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
};

// The window must have been created, since the id comes from its SDL window.
inline u32 sdl_window_id(Window& w) { return SDL_GetWindowID(sdl_window(w.hwnd())); }

// The meaning of data1 and data2 depends on the event: width and height for a size change, x and y
// for a move. Only the message is queued; the SDL window itself is not resized or moved.
inline void push_window_event(Window& w, u8 event, i32 data1 = 0, i32 data2 = 0) {
  SDL_Event e = {};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = sdl_window_id(w);
  e.window.event = event;
  e.window.data1 = data1;
  e.window.data2 = data2;
  SDL_PushEvent(&e);
}

// A held key is a further down event with repeat set, not a new press.
inline void push_key(Window& w, SDL_Scancode scancode, bool down, bool repeat) {
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = sdl_window_id(w);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.scancode = scancode;
  e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
  SDL_PushEvent(&e);
}

// clicks is the position in a series of quick clicks: 2 marks the second press of a double click.
inline void push_button(Window& w, u8 button, bool down, u8 clicks, i32 x = 10, i32 y = 20) {
  SDL_Event e = {};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = sdl_window_id(w);
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = clicks;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

inline void push_wheel(Window& w, f32 x, f32 y) {
  SDL_Event e = {};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = sdl_window_id(w);
  // The whole-number fields lose fractions: 0.5 becomes 0 here and survives only in preciseX.
  e.wheel.x = i32(x);
  e.wheel.y = i32(y);
  e.wheel.preciseX = x;
  e.wheel.preciseY = y;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

// dx and dy are the movement; x and y are the pointer position, which does not follow from them.
inline void push_motion(Window& w, i32 dx, i32 dy, i32 x = 10, i32 y = 20) {
  SDL_Event e = {};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = sdl_window_id(w);
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = dx;
  e.motion.yrel = dy;
  SDL_PushEvent(&e);
}

// Registers on all six lists of a window and keeps every call as a line of text.
class ListenerRecorder {
public:
  // The window keeps a pointer to this recorder, so the recorder must not move or go away while
  // the window can still deliver messages.
  void listen(Window& w) {
    w.key_down_listeners.push_back({this, &key_down});
    w.key_up_listeners.push_back({this, &key_up});
    w.button_down_listeners.push_back({this, &button_down});
    w.button_up_listeners.push_back({this, &button_up});
    w.raw_mouse_move_listeners.push_back({this, &raw});
    w.wheel_listeners.push_back({this, &wheel});
  }

  // What was recorded since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // The swap also leaves _calls empty, so the next take() starts afresh.
    out.swap(_calls);
    return out;
  }

private:
  static ListenerRecorder& self(void* user) { return *static_cast<ListenerRecorder*>(user); }
  // The arguments go through C varargs: bools arrive as int and are printed with %d, and the types
  // must match the format. A line longer than 127 characters is cut.
  void add(const char* format, auto... args) {
    char line[128];
    snprintf(line, sizeof line, format, args...);
    _calls.push_back(line);
  }
  // Holding A gives "key_down 65 1 1 0 1": key, repeat, flags, extended, previous.
  static void key_down(void* user, u32 key, u32 repeat, bool flags, bool extended, bool previous) {
    self(user).add("key_down %u %u %d %d %d", key, repeat, flags, extended, previous);
  }
  static void key_up(void* user, u32 key, bool flags) {
    self(user).add("key_up %u %d", key, flags);
  }
  static void button_down(void* user, u32 button) { self(user).add("button_down %u", button); }
  static void button_up(void* user, u32 button) { self(user).add("button_up %u", button); }
  static void raw(void* user, const Vector3& v) {
    // %g drops trailing zeros, so expected lines read "raw 3 -2 0" or "wheel 0.5 0 0".
    self(user).add("raw %g %g %g", double(v.x), double(v.y), double(v.z));
  }
  static void wheel(void* user, const Vector3& v) {
    self(user).add("wheel %g %g %g", double(v.x), double(v.y), double(v.z));
  }

  std::vector<std::string> _calls;
};

}  // namespace tundra::test
