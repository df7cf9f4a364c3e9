#pragma once

#include "engine/input/input_controller.h"

namespace tundra {

class InputStateSource;

// The three keyboards. Each has type "win32_keyboard"; the button index is the key's code.

// Fed by the window's key messages: 256 buttons by virtual-key code. Between updates it only
// queues what the messages say; the update applies the queue in order, so a key pressed and
// released between two updates shows both bits and ends at 0.
class Win32WndProcKeyboard : public InputController {
public:
  explicit Win32WndProcKeyboard(Allocator& allocator);

  // A repeat of a key already down (previous key state set) is ignored.
  void on_key_down(u32 code, u32 repeat_count, bool flags_present, bool extended_key,
                   bool previous_key_state);
  void on_key_up(u32 code, bool flags_present);

protected:
  void update_state() override;

private:
  Vector<ButtonEvent> _events;
};

// Polls the key state of all 256 virtual-key codes at each update, so a key that went down and up
// between two updates is not seen at all.
class Win32KeystateKeyboard : public InputController {
public:
  explicit Win32KeystateKeyboard(Allocator& allocator);

protected:
  void update_state() override;
};

// Reads the keyboard device: one button per device key code below the device's key count, named
// by the device key table. A read that fails leaves every button as it was.
class Win32DirectXKeyboard : public InputController {
public:
  explicit Win32DirectXKeyboard(Allocator& allocator);

protected:
  void update_state() override;

private:
  InputStateSource* _device;
};

}  // namespace tundra
