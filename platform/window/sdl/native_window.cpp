/*
 * Implements the engine's native windows on SDL 2, with X11 helpers for child windows inside
 * another program's window. Windows live in a fixed array of slots; creation starts the video
 * system, finds a free slot, makes the SDL window and only then marks the slot as used. The pump
 * applies any pending full-screen request, copies the window's events out of SDL's shared queue in
 * batches, and translates each into messages for the handler. Failed creations leave their reason
 * in one shared text buffer. The slots have no lock: only the full-screen request is atomic, and
 * the rest belongs to the main thread.
 */
#include "platform/window/native_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/window/sdl/key_codes.h"
#include "platform/window/sdl/sdl_video.h"
#include "platform/window/sdl/sdl_window.h"
#include "platform/window/sdl/x11_child.h"

namespace tundra {

// One slot of g_windows. Callers hold a pointer to the slot itself, so its address stays fixed
// while the window lives, and a later window may reuse it after destruction.
struct NativeWindow {
  bool in_use;
  SDL_Window* sdl;
  u32 id;        // SDL's window id, which its events carry
  bool focused;  // as the last focus message said
  bool is_child;
  // Meaningful only when is_child is set; destroyed along with the window.
  x11::Child child;
  // A full-screen change asked for from another thread (the swap chain's, on the render
  // thread): 0 none, 1 windowed, 2 full screen. Applied by the pump, on the main thread.
  std::atomic<u32> fullscreen_request;
};

namespace {

// The live windows. A handful at most: the engine has one, tests a few.
constexpr u32 MAX_WINDOWS = 16;
// Static storage starts zeroed, so every slot begins unused.
NativeWindow g_windows[MAX_WINDOWS];
// Overwritten by the next failure and not cleared by a success, so it says something useful only
// right after a call has failed. Longer messages are cut to fit.
char g_failure[512];

// Messages are taken from SDL's queue in batches of this many events.
constexpr u32 BATCH_SIZE = 64;

// Only finds the slot and does not claim it, so a caller that fails before occupy has nothing to
// give back.
NativeWindow* free_slot() {
  for (NativeWindow& w : g_windows)
    if (!w.in_use)
      return &w;
  snprintf(g_failure, sizeof g_failure, "Too many windows (at most %u)", MAX_WINDOWS);
  return nullptr;
}

// Fills a free slot with a window SDL has just made.
NativeWindow* occupy(NativeWindow& w, SDL_Window* sdl) {
  w.in_use = true;
  w.focused = false;
  w.is_child = false;
  w.child = x11::Child{};
  // Drops a request left behind by the slot's previous window, which would otherwise switch the
  // new one at its first pump.
  w.fullscreen_request.store(0);
  w.sdl = sdl;
  w.id = SDL_GetWindowID(sdl);
  // Takes the starting state from SDL, as the window may already have the focus; from here on the
  // focus events keep it current.
  w.focused = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_INPUT_FOCUS) != 0;
  return &w;
}

bool is_live_window(u32 id) {
  for (const NativeWindow& w : g_windows)
    if (w.in_use && w.id == id)
      return true;
  return false;
}

bool start_video() {
  if (sdl::video_start())
    return true;
  snprintf(g_failure, sizeof g_failure, "Could not start the window system: %s", SDL_GetError());
  return false;
}

// The window an event belongs to; 0 for events of no window.
u32 event_window_id(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return e.key.windowID;
    case SDL_TEXTEDITING:
      return e.edit.windowID;
    case SDL_TEXTINPUT:
      return e.text.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      return e.drop.windowID;
    default:
      // SDL sets aside the types from SDL_USEREVENT upwards for applications, and these carry a
      // window id. Other types, such as SDL_QUIT, count as belonging to no window, so the pump
      // discards them.
      return e.type >= SDL_USEREVENT ? e.user.windowID : 0;
  }
}

// Passed through SDL_FilterEvents as its user pointer. The flag full means that at least one more
// event of this window was left in the queue.
struct Batch {
  u32 window_id;
  u32 count;
  bool full;
  SDL_Event events[BATCH_SIZE];
};

// Runs under SDL's queue lock for every queued event, in order; returning 0 removes the event.
int take_window_events(void* user, SDL_Event* e) {
  Batch& batch = *static_cast<Batch*>(user);
  const u32 id = event_window_id(*e);
  if (id == batch.window_id) {
    // Once the batch is full, count stays at the limit, so all later events of this window stay
    // queued too and their order holds.
    if (batch.count == BATCH_SIZE) {
      batch.full = true;
      return 1;
    }
    batch.events[batch.count++] = *e;
    return 0;
  }
  // Keeps events of other live windows for their own pumps. The rest would pile up in the queue,
  // since no pump would ever claim them.
  return id != 0 && is_live_window(id) ? 1 : 0;
}

// SDL's buttons 1 left, 2 middle, 3 right, 4 and 5 extra, as 0 left, 1 right, 2 middle, 3 and 4.
bool window_button(u8 sdl_button, u32& button) {
  static constexpr u32 BUTTONS[] = {0, 2, 1, 3, 4};
  if (sdl_button < 1 || sdl_button > 5)
    return false;
  button = BUTTONS[sdl_button - 1];
  return true;
}

// One notch gives 120 and half a notch 60. The result is limited to the signed 16-bit range, so
// 300 notches (36000) become 32767.
i32 wheel_delta(f32 notches) {
  const long delta = lroundf(notches * 120.0f);
  return i32(delta < -32768 ? -32768 : delta > 32767 ? 32767 : delta);
}

// Turns one SDL event into zero, one or two messages. Focus changes produce none and only update
// the window; event types without a case are dropped. The message starts zeroed, so fields that a
// kind does not use read as 0.
void translate(NativeWindow& window, const SDL_Event& e, WindowMessageHandler handler,
               void* user) {
  WindowMessage m = {};
  switch (e.type) {
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_MOVED:
          m.kind = WindowMessageKind::MOVE;
          m.x = e.window.data1;
          m.y = e.window.data2;
          handler(user, m);
          break;
        // SDL sends this for every size change, whether made by the program or the user.
        // SDL_WINDOWEVENT_RESIZED follows it for outside changes only, so handling that as well
        // would report the same size twice.
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          m.kind = WindowMessageKind::SIZE;
          m.x = e.window.data1;
          m.y = e.window.data2;
          handler(user, m);
          break;
        case SDL_WINDOWEVENT_CLOSE:
          m.kind = WindowMessageKind::CLOSE;
          handler(user, m);
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          window.focused = true;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          window.focused = false;
          break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const sdl::KeyCode key = sdl::key_code(e.key.keysym.scancode);
      if (!key.virtual_key)
        break;
      const bool down = e.type == SDL_KEYDOWN;
      m.kind = down ? WindowMessageKind::KEY_DOWN : WindowMessageKind::KEY_UP;
      m.code = sdl::message_virtual_key(key.virtual_key);
      // A press is one stroke; its previous state is "down" when it repeats a held key. A release
      // always has the previous-state and transition bits.
      m.key_data = 1u | u32(key.scan_code) << 16 | u32(key.extended) << 24;
      // For right control (scan code 0x1D, extended) the word is 0x011D0001 here, which is the
      // first press. A repeat makes it 0x411D0001 and a release 0xC11D0001.
      if (!down)
        m.key_data |= 1u << 30 | 1u << 31;
      else if (e.key.repeat)
        m.key_data |= 1u << 30;
      handler(user, m);
      break;
    }
    case SDL_MOUSEMOTION:
      if (e.motion.xrel != 0 || e.motion.yrel != 0) {
        m.kind = WindowMessageKind::RAW_MOUSE_MOVE;
        m.dx = f32(e.motion.xrel);
        m.dy = f32(e.motion.yrel);
        handler(user, m);
      }
      // Clears the deltas, so that the cursor message does not carry the raw motion a second time.
      m = {};
      m.kind = WindowMessageKind::MOUSE_MOVE;
      m.x = e.motion.x;
      m.y = e.motion.y;
      handler(user, m);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!window_button(e.button.button, m.code))
        break;
      // Presses with click counts 1, 2, 3, 4 become down, double click, down, double click. A
      // release is the same message whatever its count.
      if (e.type == SDL_MOUSEBUTTONUP)
        m.kind = WindowMessageKind::BUTTON_UP;
      else
        // Every second press of a quick series is a double click, as the third starts a new one.
        m.kind = e.button.clicks >= 2 && e.button.clicks % 2 == 0
                     ? WindowMessageKind::BUTTON_DOUBLE_CLICK
                     : WindowMessageKind::BUTTON_DOWN;
      m.x = e.button.x;
      m.y = e.button.y;
      handler(user, m);
      break;
    case SDL_MOUSEWHEEL: {
      f32 x = e.wheel.preciseX != 0.0f ? e.wheel.preciseX : f32(e.wheel.x);
      f32 y = e.wheel.preciseY != 0.0f ? e.wheel.preciseY : f32(e.wheel.y);
      // SDL reports flipped scrolling with the signs reversed; negating restores the direction
      // that the message promises.
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        x = -x;
        y = -y;
      }
      if (y != 0.0f) {
        m.kind = WindowMessageKind::WHEEL;
        m.wheel_delta = wheel_delta(y);
        handler(user, m);
      }
      // A diagonal scroll sends both messages, vertical first, reusing the same struct with the
      // kind and delta replaced.
      if (x != 0.0f) {
        m.kind = WindowMessageKind::HORIZONTAL_WHEEL;
        m.wheel_delta = wheel_delta(x);
        handler(user, m);
      }
      break;
    }
  }
}

}  // namespace

bool native_desktop_size(i32& width, i32& height) {
  if (!start_video())
    return false;
  SDL_Rect bounds;
  if (SDL_GetDisplayBounds(0, &bounds) != 0) {
    snprintf(g_failure, sizeof g_failure, "Could not read the desktop's size: %s", SDL_GetError());
    return false;
  }
  width = bounds.w;
  height = bounds.h;
  return true;
}

// The slot is looked for before SDL makes the window, so a full table fails with nothing to undo.
NativeWindow* native_window_create(const char* title, i32 x, i32 y, i32 width, i32 height) {
  if (!start_video())
    return nullptr;
  NativeWindow* w = free_slot();
  if (!w)
    return nullptr;
  SDL_Window* sdl =
      SDL_CreateWindow(title, x, y, width, height,
                       SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN | SDL_WINDOW_OPENGL);
  if (!sdl) {
    snprintf(g_failure, sizeof g_failure, "Could not create the window: %s", SDL_GetError());
    return nullptr;
  }
  return occupy(*w, sdl);
}

NativeWindow* native_window_create_child(NativeWindowId parent) {
  if (!start_video())
    return nullptr;
  const char* driver = sdl::video_driver();
  // The parent is an X window id, which means nothing to another video driver. The two messages
  // separate a missing display from a session where SDL picked a different driver.
  if (strcmp(driver, "x11") != 0) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display)
      snprintf(g_failure, sizeof g_failure, "-window needs an X display, and DISPLAY is not set");
    else
      snprintf(g_failure, sizeof g_failure,
               "-window needs an X display, and the window system runs on \"%s\"", driver);
    return nullptr;
  }
  NativeWindow* w = free_slot();
  if (!w)
    return nullptr;
  x11::Child child;
  if (!x11::child_create(parent, child, g_failure, sizeof g_failure))
    return nullptr;
  // SDL makes a GL context current only on a GL window; a window taken over is one only when
  // this hint is set as it is taken.
  SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
  // For X11 the pointer argument carries the window id itself, not an address.
  SDL_Window* sdl = SDL_CreateWindowFrom(reinterpret_cast<const void*>(uintptr_t(child.window)));
  if (!sdl) {
    snprintf(g_failure, sizeof g_failure, "Could not take over the child window: %s",
             SDL_GetError());
    // SDL has not taken the window over, so the X child must be destroyed here or it would stay
    // inside the parent.
    x11::child_destroy(child);
    return nullptr;
  }
  SDL_SysWMinfo info;
  // SDL reads the version field to learn which layout of the struct the caller has, so it must be
  // filled before the query.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(sdl, &info) && info.subsystem == SDL_SYSWM_X11)
    x11::select_window_events(info.info.x11.display, child.window);
  NativeWindow* window = occupy(*w, sdl);
  // These two must follow occupy, which resets both fields.
  window->is_child = true;
  window->child = child;
  return window;
}

const char* native_window_failure() { return g_failure; }

SDL_Window* sdl_window(NativeWindow* window) { return window->sdl; }

void native_window_destroy(NativeWindow* window) {
  if (!window)
    return;
  // SDL lets go of its window first, while the X window beneath a child still exists. SDL does not
  // destroy a window it took over, so the child is then closed separately.
  SDL_DestroyWindow(window->sdl);
  if (window->is_child)
    x11::child_destroy(window->child);
  // Events still queued under the old id now belong to no live window, and the next pump of
  // another window removes them.
  window->in_use = false;
  window->sdl = nullptr;
  window->id = 0;
}

void native_window_client_size(NativeWindow* window, i32& width, i32& height) {
  SDL_GetWindowSize(window->sdl, &width, &height);
}

// Right and bottom are exclusive: a client area of 800 x 600 at (100, 50) gives {100, 50, 900,
// 650}.
NativeRect native_window_rect(NativeWindow* window) {
  i32 x, y, width, height;
  SDL_GetWindowPosition(window->sdl, &x, &y);
  SDL_GetWindowSize(window->sdl, &width, &height);
  return NativeRect{x, y, x + width, y + height};
}

void native_window_set_rect(NativeWindow* window, i32 x, i32 y, i32 width, i32 height) {
  if (window->is_child) {
    x11::child_set_rect(window->child, x, y, width, height);
    return;
  }
  SDL_SetWindowPosition(window->sdl, x, y);
  SDL_SetWindowSize(window->sdl, width, height);
}

// Only one request is held, so the latest asked for before a pump wins.
void native_window_request_fullscreen(NativeWindow* window, bool fullscreen) {
  window->fullscreen_request.store(fullscreen ? 2 : 1);
}

void native_window_pump(NativeWindow* window, WindowMessageHandler handler, void* user) {
  // The exchange reads and clears in one step, so a request arriving from another thread meanwhile
  // is kept for the next pump.
  if (u32 request = window->fullscreen_request.exchange(0))
    SDL_SetWindowFullscreen(window->sdl, request == 2 ? SDL_WINDOW_FULLSCREEN : 0);
  SDL_PumpEvents();
  Batch batch;
  batch.window_id = window->id;
  // With 150 events waiting, the rounds take 64, 64 and 22. The handler runs after the filter has
  // returned, so it is not called under SDL's queue lock.
  do {
    batch.count = 0;
    batch.full = false;
    SDL_FilterEvents(take_window_events, &batch);
    for (u32 i = 0; i < batch.count; ++i)
      translate(*window, batch.events[i], handler, user);
  } while (batch.full);
}

// Only as recent as the last pump, since focus events are read there; asking for the focus does
// not change it at once.
bool native_window_has_focus(NativeWindow* window) { return window->focused; }

void native_window_set_focus(NativeWindow* window) { SDL_SetWindowInputFocus(window->sdl); }

bool native_parent_client_size(NativeWindow* window, i32& width, i32& height) {
  return window->is_child && x11::parent_client_size(window->child, width, height);
}

void native_window_send_to_parent(NativeWindow* window, const WindowMessage& message) {
  if (!window->is_child)
    return;
  // X numbers the buttons 1 left, 2 middle, 3 right, 8 and 9 for the extra buttons.
  static constexpr u32 X_BUTTONS[] = {1, 3, 2, 8, 9};
  switch (message.kind) {
    case WindowMessageKind::MOUSE_MOVE:
      x11::send_pointer_to_parent(window->child, x11::PointerEvent::MOTION, 0, message.x,
                                  message.y);
      break;
    // X has no double-click event, so the second press goes out as an ordinary one.
    case WindowMessageKind::BUTTON_DOWN:
    case WindowMessageKind::BUTTON_DOUBLE_CLICK:
    case WindowMessageKind::BUTTON_UP:
      if (message.code < 5)
        x11::send_pointer_to_parent(window->child,
                                    message.kind == WindowMessageKind::BUTTON_UP
                                        ? x11::PointerEvent::RELEASE
                                        : x11::PointerEvent::PRESS,
                                    X_BUTTONS[message.code], message.x, message.y);
      break;
    default:
      break;
  }
}

void native_cursor_show(bool show) {
  // Hidden, the cursor stays in the window and the mouse reports its raw motion.
  SDL_SetRelativeMouseMode(show ? SDL_FALSE : SDL_TRUE);
  SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

// Desktop coordinates, unlike the client coordinates that MOUSE_MOVE messages carry.
void native_cursor_position(i32& x, i32& y) { SDL_GetGlobalMouseState(&x, &y); }

void native_cursor_move(i32 x, i32 y) { SDL_WarpMouseGlobal(x, y); }

}  // namespace tundra
