#pragma once

#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class ConstConfigValue;
class InputController;
class XboxController;
class Win32WndProcKeyboard;
class Win32WndProcMouse;

// The runtime's input devices: one keyboard and one mouse of the kinds the settings choose, and
// four pads. The manager is the trace allocator "input" (thread-safe, over the default allocator)
// and every device lives on it, so its destruction checks that the devices gave everything back.
//
// Settings (the object "input"; nil or absent keys take the defaults):
//   "win32_keyboard": "windows" (fed by the window's key messages, the default), "directx" (the
//     keyboard device) or "keystate" (polled key state);
//   "win32_mouse": "windows" (fed by the window's mouse messages, the default) or "directx" (the
//     mouse device).
// The names are compared exactly; any other text is a fatal error ("No keyboard specified",
// "No mouse specified").
//
// Main thread only: window events arrive while the main thread pumps the window.
class InputManager : public TraceAllocator {
public:
  explicit InputManager(const ConstConfigValue& input_settings);
  ~InputManager() override;

  // Updates every device, in the order keyboard, mouse, pad 0 to pad 3. Allocates nothing.
  void update();

  InputController* keyboard() const { return _keyboard; }
  InputController* mouse() const { return _mouse; }
  // index 0 to 3.
  InputController* pad(u32 index) const;
  // Every device in update order.
  const Vector<InputController*>& controllers() const { return _controllers; }

  // The window's events, for the window-fed keyboard and mouse; dropped while the keyboard or
  // mouse is of another kind.
  void on_key_down(u32 virtual_key, u32 repeat_count, bool flags_present, bool extended_key,
                   bool previous_key_state);
  void on_key_up(u32 virtual_key, bool flags_present);
  void on_button_down(u32 button);
  void on_button_up(u32 button);
  void on_wheel(const Vector3& v);
  void on_raw_move(const Vector3& v);

private:
  Vector<InputController*> _controllers;
  Vector<XboxController*> _pads;
  InputController* _keyboard;
  InputController* _mouse;
  Win32WndProcKeyboard* _wndproc_keyboard;
  Win32WndProcMouse* _wndproc_mouse;
};

}  // namespace tundra
