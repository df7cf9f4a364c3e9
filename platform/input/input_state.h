#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// The device state that the polled keyboard, the device keyboard and the device mouse read, as
// opposed to the window-fed devices, which see the window's messages. By default it is the window
// system's own state; tests install a source they feed themselves (messages injected into the
// window system's queue do not change its device state).

// Starts the input devices (pads, device keyboard and mouse); false when they cannot start. Later
// calls only report how the first went.
bool input_devices_start();

// The extended mouse state: motion since the last read, in device units (the wheel in 120ths of a
// notch, positive away from the user), then the buttons (bit 7 set while down: left, right,
// middle, then the extra buttons).
struct DeviceMouseState {
  i32 x, y, z;
  u8 buttons[8];
};

class InputStateSource {
public:
  // down[code] = 1 while the key with that virtual-key code is down, else 0. The mouse buttons
  // have codes too: 1 left, 2 right, 4 middle, 5 and 6 the extra buttons. Shift, control and alt
  // are down under their own code (16, 17, 18) when either side is.
  virtual void read_key_state(u8 down[256]) = 0;

  virtual const char* device_keyboard_name() = 0;
  // 1 + the highest device key code the keyboard has.
  virtual u32 device_key_count() = 0;
  // state[code] has bit 7 set while the key with that device key code is down. False when the
  // device cannot be read; state is then undefined.
  virtual bool read_device_keys(u8 state[256]) = 0;

  virtual const char* device_mouse_name() = 0;
  // False when the device cannot be read; state is then undefined.
  virtual bool read_device_mouse(DeviceMouseState& state) = 0;

protected:
  ~InputStateSource() = default;
};

// The source in use: the one installed, else the window system's.
InputStateSource& input_state_source();
// Installs a source; null goes back to the window system's. Main thread only.
void set_input_state_source(InputStateSource* source);

}  // namespace tundra
