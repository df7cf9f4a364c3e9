/*
 * Feeds mouse buttons and axes either from window messages or from the mouse device. The message
 * handlers only queue button events and add up motion, and update_state publishes both and starts
 * the sums again. The device mouse keeps no sums of its own: each update is one read, turned
 * straight into buttons and an axis.
 */
#include "engine/input/win32_mouse.h"

#include "engine/input/input_names.h"
#include "platform/input/input_state.h"

namespace tundra {

namespace {

enum : u32 {
  WHEEL_UP = 10,
  WHEEL_DOWN = 11,
  WHEEL_LEFT = 12,
  WHEEL_RIGHT = 13,
  WINDOW_MOUSE_BUTTONS = 14,
};
// Indices 0 to 7 are the device's own buttons, so the two wheel buttons follow them and the last
// enumerator is the total.
enum : u32 {
  DEVICE_WHEEL_UP = 8,
  DEVICE_WHEEL_DOWN = 9,
  DEVICE_MOUSE_BUTTONS = 10,
};
// Room for the messages of a busy frame, so that queueing them rarely allocates.
constexpr u32 EVENT_QUEUE_CAPACITY = 64;

Vector3 add(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

}  // namespace

Win32WndProcMouse::Win32WndProcMouse(Allocator& allocator)
    : InputController(allocator), _events(allocator), _move{}, _wheel{} {
  _type = "win32_mouse";
  _name = "win32_mouse";
  set_layout(WINDOW_MOUSE_BUTTONS, 1, 2);
  name_buttons(WINDOW_MOUSE_BUTTON_NAMES, WINDOW_MOUSE_BUTTON_COUNT);
  name_axes(WINDOW_MOUSE_AXIS_NAMES, 2);
  _events.set_capacity(EVENT_QUEUE_CAPACITY);
}

void Win32WndProcMouse::on_button_down(u32 button) {
  if (button < WINDOW_MOUSE_BUTTONS)
    _events.push_back({button, true});
}

void Win32WndProcMouse::on_button_up(u32 button) {
  if (button < WINDOW_MOUSE_BUTTONS)
    _events.push_back({button, false});
}

void Win32WndProcMouse::on_wheel(const Vector3& v) {
  u32 button;
  if (v.x > 0.0f)
    button = WHEEL_RIGHT;
  else if (v.x < 0.0f)
    button = WHEEL_LEFT;
  else if (v.y < 0.0f)
    button = WHEEL_DOWN;
  else if (v.y > 0.0f)
    button = WHEEL_UP;
  else
    return;
  // The axis takes the whole step although only one button is chosen: (1, -2, 0) presses
  // "wheel_right" and still adds -2 to y. Several steps in one update add up here.
  _wheel = add(_wheel, v);
  _events.push_back({button, true});
  _events.push_back({button, false});
}

void Win32WndProcMouse::on_raw_move(const Vector3& v) { _move = add(_move, v); }

void Win32WndProcMouse::update_state() {
  apply_events(_events);
  _axes[0] = _move;
  _axes[1] = _wheel;
  // Without this reset, an update with no messages would report the old motion again.
  _move = {};
  _wheel = {};
}

Win32DirectXMouse::Win32DirectXMouse(Allocator& allocator)
    : InputController(allocator), _device(&input_state_source()) {
  _name = _device->device_mouse_name();
  set_layout(DEVICE_MOUSE_BUTTONS, 1, 1);
  name_buttons(DEVICE_MOUSE_BUTTON_NAMES, DEVICE_MOUSE_BUTTON_COUNT);
  name_axes(DEVICE_MOUSE_AXIS_NAMES, 1);
}

void Win32DirectXMouse::update_state() {
  DeviceMouseState state;
  if (!_device->read_device_mouse(state)) {
    for (u32 i = 0; i < DEVICE_MOUSE_BUTTONS; ++i)
      set_button(i, 0.0f);
    _axes[0] = {};
    return;
  }
  _axes[0] = {f32(state.x), f32(state.y), 0.0f};
  for (u32 i = 0; i < 8; ++i)
    set_button(i, state.buttons[i] & 0x80 ? 1.0f : 0.0f);
  // The wheel buttons give only the direction of z. They fall back to 0 at the next read without
  // wheel motion, so motion in two successive updates holds the button down.
  set_button(DEVICE_WHEEL_UP, state.z > 0 ? 1.0f : 0.0f);
  set_button(DEVICE_WHEEL_DOWN, state.z < 0 ? 1.0f : 0.0f);
}

}  // namespace tundra
