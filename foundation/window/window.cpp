/*
 * Owns one native window and drives it from update, which first settles who has the mouse, then
 * pumps messages into window_proc, then follows the parent if there is one. window_proc changes
 * the stored position, size and closed flag, or calls the listener lists. _input_active links the
 * two: update sets it, and window_proc uses it to pass on, drop or forward mouse input. Until a
 * create call succeeds there is no native window and update does nothing.
 */
#include "foundation/window/window.h"

#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {

namespace {

// Wheel messages count in 120ths of a notch.
constexpr f32 WHEEL_STEP = 1.0f / 120.0f;

// Buttons 5 to 9 are the double clicks of buttons 0 to 4.
constexpr u32 DOUBLE_CLICK_OFFSET = 5;

template <class F, class... Args>
void call_listeners(const Vector<WindowListener<F>>& listeners, Args... args) {
  // By index: a listener may append or remove entries while the list runs.
  for (u32 i = 0; i < listeners.size(); ++i)
    listeners[i].function(listeners[i].user_data, args...);
}

// The kinds a child window hands to its parent while it lacks the input. Raw motion and wheel
// messages are not among them; window_proc drops those instead.
bool is_mouse_message(WindowMessageKind kind) {
  return kind == WindowMessageKind::MOUSE_MOVE || kind == WindowMessageKind::BUTTON_DOWN ||
         kind == WindowMessageKind::BUTTON_UP || kind == WindowMessageKind::BUTTON_DOUBLE_CLICK;
}

// Where a window of the given size starts so that it is centred on the desktop; at 0 when it does
// not fit.
i32 centred(i32 desktop, u32 size) {
  // A desktop 1920 wide and a window 1280 wide give 320. The comparison comes first because the
  // unsigned subtraction would wrap for a window larger than the desktop.
  return u32(desktop) > size ? i32((u32(desktop) - size) / 2) : 0;
}

}  // namespace

Window::Window() : Window(*default_allocator()) {}

Window::Window(Allocator& allocator)
    : _width(0),
      _height(0),
      _x(0),
      _y(0),
      _closed(false),
      _parent(0),
      _hwnd(nullptr),
      _mouse_focus(false),
      _cursor_visible(true),
      _input_active(true),
      _listener(nullptr),
      key_down_listeners(allocator),
      key_up_listeners(allocator),
      button_down_listeners(allocator),
      button_up_listeners(allocator),
      raw_mouse_move_listeners(allocator),
      wheel_listeners(allocator) {}

Window::~Window() {
  if (!_hwnd)
    return;
  // update may have left the cursor hidden, and no later update will show it again.
  if (!_cursor_visible)
    native_cursor_show(true);
  native_window_destroy(_hwnd);
}

void Window::create(const char* name, u32 width, u32 height) {
  i32 desktop_width, desktop_height;
  if (!native_desktop_size(desktop_width, desktop_height)) {
    XERROR("%s", native_window_failure());
    return;
  }
  _x = centred(desktop_width, width);
  _y = centred(desktop_height, height);
  _hwnd = native_window_create(name, _x, _y, i32(width), i32(height));
  created();
}

void Window::create_child(NativeWindowId parent) {
  // A nonzero parent makes update follow that window's size and window_proc forward mouse messages
  // to it.
  _parent = parent;
  _x = 0;
  _y = 0;
  _hwnd = native_window_create_child(parent);
  created();
}

void Window::created() {
  if (!_hwnd) {
    XERROR("%s", native_window_failure());
    return;
  }
  // Both create functions store _hwnd before calling here, since set_focus does nothing without
  // it.
  set_focus();
  // The size message that comes with showing the window.
  i32 client_width, client_height;
  native_window_client_size(_hwnd, client_width, client_height);
  resized(client_width, client_height);
}

void Window::update() {
  if (!_hwnd)
    return;
  // Settled before the pump, so the messages of this update are judged by the current focus and
  // not by that of the previous frame.
  if (_mouse_focus && native_window_has_focus(_hwnd)) {
    // The cursor is hidden or shown only when _cursor_visible changes, which keeps the native
    // calls paired however many frames pass.
    if (_cursor_visible) {
      native_cursor_show(false);
      _cursor_visible = false;
    }
    i32 cursor_x, cursor_y;
    native_cursor_position(cursor_x, cursor_y);
    const NativeRect r = native_window_rect(_hwnd);
    // Recentred only while inside the window; right and bottom are exclusive. Edges at 100 and 500
    // put it at 300.
    if (cursor_x >= r.left && cursor_x < r.right && cursor_y >= r.top && cursor_y < r.bottom)
      native_cursor_move((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    _input_active = true;
  } else {
    if (!_cursor_visible) {
      native_cursor_show(true);
      _cursor_visible = true;
    }
    _input_active = false;
  }

  native_window_pump(_hwnd, &Window::window_proc, this);

  if (_parent) {
    i32 width, height;
    // When the parent's size cannot be read, the window counts as closed.
    if (!native_parent_client_size(_hwnd, width, height)) {
      _closed = true;
      return;
    }
    // A parent of no size (minimised) is not followed: the window keeps its last size.
    if ((width != _width || height != _height) && width > 0 && height > 0) {
      // The event listener is not called here. resized does not compare with the stored size, so a
      // size message with these same values still reaches it.
      _width = width;
      _height = height;
      native_window_set_rect(_hwnd, _x, _y, width, height);
    }
  }
}

void Window::set_focus() {
  if (_hwnd)
    native_window_set_focus(_hwnd);
}

void Window::resized(i32 width, i32 height) {
  if (width <= 0 || height <= 0)
    return;
  _width = width;
  _height = height;
  if (_listener)
    _listener->window_resized(this, width, height);
}

void Window::window_proc(void* window, const WindowMessage& m) {
  Window* w = static_cast<Window*>(window);
  if (!w)
    return;
  // Without the input, the mouse belongs to the program that embeds a child window.
  if (!w->_input_active && w->_parent && is_mouse_message(m.kind)) {
    native_window_send_to_parent(w->_hwnd, m);
    return;
  }
  const bool input = w->_input_active;
  switch (m.kind) {
    case WindowMessageKind::MOVE:
      w->_x = m.x;
      w->_y = m.y;
      break;
    case WindowMessageKind::SIZE:
      w->resized(m.x, m.y);
      break;
    case WindowMessageKind::CLOSE:
      w->_closed = true;
      break;
    case WindowMessageKind::RAW_MOUSE_MOVE:
      if (input)
        call_listeners(w->raw_mouse_move_listeners, Vector3{m.dx, m.dy, 0.0f});
      break;
    case WindowMessageKind::KEY_DOWN:
      // The low 16 bits of key_data are the repeat count, and flags_present means that some higher
      // bit is set. 0x40000003 gives a count of 3, flags present, not extended, previously down.
      call_listeners(w->key_down_listeners, m.code, m.key_data & 0xFFFFu, (m.key_data >> 16) != 0,
                     (m.key_data >> 24 & 1u) != 0, (m.key_data >> 30 & 1u) != 0);
      break;
    case WindowMessageKind::KEY_UP:
      call_listeners(w->key_up_listeners, m.code, (m.key_data >> 16) != 0);
      break;
    case WindowMessageKind::BUTTON_DOWN:
      if (input)
        call_listeners(w->button_down_listeners, m.code);
      break;
    case WindowMessageKind::BUTTON_UP:
      if (input)
        call_listeners(w->button_up_listeners, m.code);
      break;
    case WindowMessageKind::BUTTON_DOUBLE_CLICK:
      if (input) {
        // A double click of button 1 reaches listeners as button 6, pressed and released within
        // this one message.
        call_listeners(w->button_down_listeners, m.code + DOUBLE_CLICK_OFFSET);
        call_listeners(w->button_up_listeners, m.code + DOUBLE_CLICK_OFFSET);
      }
      break;
    case WindowMessageKind::WHEEL:
      // A wheel_delta of 120 gives 1 notch, and -60 gives -0.5.
      if (input)
        call_listeners(w->wheel_listeners, Vector3{0.0f, f32(m.wheel_delta) * WHEEL_STEP, 0.0f});
      break;
    case WindowMessageKind::HORIZONTAL_WHEEL:
      if (input)
        call_listeners(w->wheel_listeners, Vector3{f32(m.wheel_delta) * WHEEL_STEP, 0.0f, 0.0f});
      break;
    // Listeners get motion from RAW_MOUSE_MOVE; this kind matters only for the forwarding above.
    case WindowMessageKind::MOUSE_MOVE:
      break;
  }
}

}  // namespace tundra
