#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The window system underneath the engine's Window: a top-level window of its own, or a child
// window inside a window of another program, and the messages the system sends to it. Everything
// here runs on the main thread.

// The engine's own native window (opaque).
struct NativeWindow;

// A window of another program (an X11 window id); 0 is none.
using NativeWindowId = u64;

// What the window system tells a window. Key messages carry the virtual-key code of the key and its
// key data word: repeat count in bits 0 to 15, scan code in bits 16 to 23, extended key in bit 24,
// previous key state in bit 30, transition state (1 for a release) in bit 31.
enum class WindowMessageKind : u32 {
  MOVE,                  // x, y: the new position of the client area on the desktop
  SIZE,                  // x, y: the new client width and height
  CLOSE,                 // a close request
  RAW_MOUSE_MOVE,        // dx, dy: device motion, unaccelerated where the system allows it
  MOUSE_MOVE,            // x, y: the cursor in client coordinates
  KEY_DOWN,              // code: virtual key; key_data as above
  KEY_UP,                // code: virtual key; key_data as above
  BUTTON_DOWN,           // code: button 0 left, 1 right, 2 middle, 3 and 4 the extra buttons; x, y
  BUTTON_UP,             // as BUTTON_DOWN
  BUTTON_DOUBLE_CLICK,   // as BUTTON_DOWN: the second press of a double click
  WHEEL,                 // wheel_delta: vertical, 120 a notch, positive away from the user
  HORIZONTAL_WHEEL,      // wheel_delta: horizontal, 120 a notch, positive to the right
};

struct WindowMessage {
  WindowMessageKind kind;
  u32 code;
  u32 key_data;
  i32 x, y;
  i32 wheel_delta;
  f32 dx, dy;
};

// Called for every message of one window, in the order the system delivered them.
using WindowMessageHandler = void (*)(void* user, const WindowMessage& message);

struct NativeRect {
  i32 left, top, right, bottom;
};

// Width and height of the desktop (the primary display); false when the window system cannot
// start (native_window_failure tells why). The window system, once started, stays until the
// process ends.
bool native_desktop_size(i32& width, i32& height);

// A resizable, titled top-level window whose client area is width x height at (x, y) on the
// desktop, shown. Null when it cannot be made (native_window_failure tells why).
NativeWindow* native_window_create(const char* title, i32 x, i32 y, i32 width, i32 height);

// A child window of the given window of another program, at (0, 0) with the parent's client size,
// shown. Needs an X display: null without one, or when parent names no window.
NativeWindow* native_window_create_child(NativeWindowId parent);

// Why the last creation failed.
const char* native_window_failure();

// Closes the native window and frees everything the system holds for it.
void native_window_destroy(NativeWindow* window);

// The client size of the window as the system knows it now.
void native_window_client_size(NativeWindow* window, i32& width, i32& height);

// The window's rectangle on the desktop (client area).
NativeRect native_window_rect(NativeWindow* window);

// Moves and sizes the window (a child window: within its parent).
void native_window_set_rect(NativeWindow* window, i32 x, i32 y, i32 width, i32 height);

// Takes every pending message of this window out of the system's queue and hands it to handler,
// in order; messages of other live windows stay queued for them, messages of no live window are
// discarded (nothing would ever take them).
void native_window_pump(NativeWindow* window, WindowMessageHandler handler, void* user);

// Asks for the window to go full screen or back to a window; any thread may ask. The change is
// made by the next native_window_pump, on the main thread, as the window system requires.
void native_window_request_fullscreen(NativeWindow* window, bool fullscreen);

// Whether the window has the keyboard focus, as the system last told it.
bool native_window_has_focus(NativeWindow* window);
// Asks the system to give the window the keyboard focus.
void native_window_set_focus(NativeWindow* window);

// The parent of a child window: its client size now. False when the parent is no longer a window.
bool native_parent_client_size(NativeWindow* window, i32& width, i32& height);
// Sends a mouse message (MOUSE_MOVE, BUTTON_*) of a child window on to its parent, as the system
// would have delivered it there.
void native_window_send_to_parent(NativeWindow* window, const WindowMessage& message);

// The cursor: hidden while the engine holds the mouse (the mouse then reports raw motion without
// the cursor's bounds), shown otherwise.
void native_cursor_show(bool show);
// The cursor position on the desktop, and moving it there.
void native_cursor_position(i32& x, i32& y);
void native_cursor_move(i32 x, i32 y);

}  // namespace tundra
