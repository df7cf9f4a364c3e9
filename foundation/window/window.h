#pragma once

#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "platform/window/native_window.h"

namespace tundra {

class Window;

namespace win32 {

// Told after the window's client area changed size (the render interface resizes its swap chain).
// Never destroyed through this interface.
class WindowEventListener {
public:
  virtual void window_resized(Window* window, i32 width, i32 height) = 0;

protected:
  ~WindowEventListener() = default;
};

}  // namespace win32

// Listener functions of the window's six lists. Key codes are virtual-key codes; buttons are 0
// left, 1 right, 2 middle, 3 and 4 the extra buttons, 5 to 9 the double clicks of the same five.
using KeyDownFunction = void (*)(void* user_data, u32 virtual_key, u32 repeat_count,
                                 bool flags_present, bool extended_key, bool previous_key_state);
using KeyUpFunction = void (*)(void* user_data, u32 virtual_key, bool flags_present);
using ButtonFunction = void (*)(void* user_data, u32 button);
// Raw mouse motion (x, y, 0) or wheel steps ((0, notches, 0) vertical, (notches, 0, 0) horizontal).
using MotionFunction = void (*)(void* user_data, const Vector3& value);

// One entry of a listener list; owners remove an entry by both of its fields.
template <class F> struct WindowListener {
  void* user_data;
  F function;
  bool operator==(const WindowListener&) const = default;
};

// The engine's native window: a top-level window of a given client size centred on the desktop,
// or a child window filling a window of another program. Runs the message pump once per frame on
// the main thread, hides and recentres the cursor while it holds the mouse focus, and turns the
// window's messages into calls of the registered listeners. Main thread only.
class Window {
public:
  // No native window yet; the listener lists live on the default allocator.
  Window();
  // The same, with the listener lists on the given allocator.
  explicit Window(Allocator& allocator);
  // Frees the lists and closes the native window.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A top-level window whose client area is width x height, centred on the desktop; name is its
  // title. The size is set by the first size message, which comes with the window.
  void create(const char* name, u32 width, u32 height);
  // A child window filling the client area of parent, a window of another program.
  void create_child(NativeWindowId parent);

  // Cursor handling, the message pump and following the parent: once per frame, and while the
  // render interface waits.
  void update();

  bool is_closed() const { return _closed; }
  NativeWindow* hwnd() const { return _hwnd; }

  bool mouse_focus() const { return _mouse_focus; }
  void set_mouse_focus(bool focus) { _mouse_focus = focus; }
  // Gives the window the keyboard focus.
  void set_focus();

  void set_event_listener(win32::WindowEventListener* listener) { _listener = listener; }

  i32 x() const { return _x; }
  i32 y() const { return _y; }
  i32 width() const { return _width; }
  i32 height() const { return _height; }
  bool cursor_visible() const { return _cursor_visible; }
  bool input_active() const { return _input_active; }

  // The handler of every message of the native window; window is the Window.
  static void window_proc(void* window, const WindowMessage& message);

private:
  // Takes the keyboard focus and the first size of a new native window; a window that could not
  // be made is a fatal error.
  void created();
  // A zero size (a minimised window) is no size to draw at and is ignored.
  void resized(i32 width, i32 height);

  i32 _width, _height;
  i32 _x, _y;
  bool _closed;
  NativeWindowId _parent;
  NativeWindow* _hwnd;
  bool _mouse_focus;
  bool _cursor_visible;
  bool _input_active;
  win32::WindowEventListener* _listener;

public:
  // Called in list order. Key listeners always; the others only while the window has the input
  // (mouse focus requested and keyboard focus held at the last update).
  Vector<WindowListener<KeyDownFunction>> key_down_listeners;
  Vector<WindowListener<KeyUpFunction>> key_up_listeners;
  Vector<WindowListener<ButtonFunction>> button_down_listeners;
  Vector<WindowListener<ButtonFunction>> button_up_listeners;
  Vector<WindowListener<MotionFunction>> raw_mouse_move_listeners;
  Vector<WindowListener<MotionFunction>> wheel_listeners;
};

}  // namespace tundra
