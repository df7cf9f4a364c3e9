#pragma once

#include "foundation/utility/types.h"

namespace tundra::x11 {

// A child window made with Xlib inside a window of another program, on a display connection of
// its own (SDL reads the events on another one). Every call runs on the main thread.
struct Child {
  void* display;  // Display*
  u64 parent;
  u64 window;
  bool parent_gone;
};

// Opens the display and creates a child window filling the parent's client area, mapped and
// named "child". False, with the reason written to failure, when there is no display or parent
// names no window.
bool child_create(u64 parent, Child& out, char* failure, u32 failure_size);
// Destroys the child window (unless it went with its parent) and closes the connection.
void child_destroy(Child& child);

// The parent's client size now; false when the parent is no longer a window. While a child window
// lives, X errors about windows that no longer exist are ignored: the parent can go at any moment
// and take the child with it.
bool parent_client_size(Child& child, i32& width, i32& height);
void child_set_rect(Child& child, i32 x, i32 y, i32 width, i32 height);

// Sends a pointer event to the parent as if it had happened there: motion, or a button press or
// release (X button numbers: 1 left, 2 middle, 3 right, 8 and 9 the extra buttons).
enum class PointerEvent { MOTION, PRESS, RELEASE };
void send_pointer_to_parent(Child& child, PointerEvent event, u32 x_button, i32 x, i32 y);

// Asks for the events SDL expects on a window of its own, on SDL's connection (a window SDL did
// not create gets none otherwise: X delivers events per connection).
void select_window_events(void* display, u64 window);

}  // namespace tundra::x11
