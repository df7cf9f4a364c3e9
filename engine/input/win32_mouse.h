#pragma once

#include "engine/input/input_controller.h"

namespace tundra {

class InputStateSource;

// Fed by the window's button, wheel and raw-motion messages: 14 buttons ("left" ... "wheel_right")
// and the axes "mouse" (the motion of the last update) and "wheel" (the wheel steps of the last
// update). A wheel step shows the pressed and released bits of its wheel button in one update,
// with the button's value back at 0. Type and name "win32_mouse".
class Win32WndProcMouse : public InputController {
public:
  explicit Win32WndProcMouse(Allocator& allocator);

  void on_button_down(u32 button);
  void on_button_up(u32 button);
  // The wheel button by direction: right, else left, else down, else up; a zero step is ignored.
  void on_wheel(const Vector3& v);
  void on_raw_move(const Vector3& v);

protected:
  void update_state() override;

private:
  Vector<ButtonEvent> _events;
  Vector3 _move;
  Vector3 _wheel;
};

// Reads the mouse device: 10 buttons ("left" ... "extra_5", "wheel_up", "wheel_down") and the axis
// "mouse" (the motion since the last read). A read that fails releases every button and zeroes
// the axis. Its type is empty.
class Win32DirectXMouse : public InputController {
public:
  explicit Win32DirectXMouse(Allocator& allocator);

protected:
  void update_state() override;

private:
  InputStateSource* _device;
};

}  // namespace tundra
