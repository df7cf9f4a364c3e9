/*
 * Creates the input devices chosen by the settings, updates them together and passes window events
 * on to those that are fed by the window. The manager is itself the allocator its devices are made
 * on. One array owns the devices, and the other pointers are typed views of the same objects.
 */
#include "engine/input/input_manager.h"

#include <cstring>

#include "engine/input/win32_keyboard.h"
#include "engine/input/win32_mouse.h"
#include "engine/input/xbox_controller.h"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "platform/input/input_state.h"

namespace tundra {

namespace {

constexpr u32 PADS = 4;

// An absent key or a value that is not a string gives "windows". Any other string is returned as
// it stands, for the constructor to judge.
const char* kind(const ConstConfigValue& settings, const char* key) {
  const ConstConfigValue value = settings[key];
  return value.is_string() ? value.to_string() : "windows";
}

}  // namespace

// The allocator base is constructed before the members, which is why they can already be given
// *this.
InputManager::InputManager(const ConstConfigValue& input_settings)
    : TraceAllocator("input", *default_allocator(), true),
      _controllers(*this),
      _pads(*this),
      _keyboard(nullptr),
      _mouse(nullptr),
      _wndproc_keyboard(nullptr),
      _wndproc_mouse(nullptr) {
  XASSERT_MSG(input_devices_start(), "Could not create DirectInput device.");

  // Both kinds are checked before any device exists, so a fatal error leaves nothing behind.
  // Where the reporter returns, an unknown kind is taken as the default.
  const char* keyboard = kind(input_settings, "win32_keyboard");
  const bool device_keyboard = strcmp(keyboard, "directx") == 0;
  const bool polled_keyboard = strcmp(keyboard, "keystate") == 0;
  if (!device_keyboard && !polled_keyboard && strcmp(keyboard, "windows") != 0)
    XERROR("No keyboard specified");
  const char* mouse = kind(input_settings, "win32_mouse");
  const bool device_mouse = strcmp(mouse, "directx") == 0;
  if (!device_mouse && strcmp(mouse, "windows") != 0)
    XERROR("No mouse specified");

  if (device_keyboard) {
    _keyboard = make_new<Win32DirectXKeyboard>(*this);
  } else if (polled_keyboard) {
    _keyboard = make_new<Win32KeystateKeyboard>(*this);
  } else {
    // Kept under its own type as well, because the window events need functions the base class
    // lacks. For the other kinds this pointer stays null, which is how the event functions know to
    // drop their events.
    _wndproc_keyboard = make_new<Win32WndProcKeyboard>(*this);
    _keyboard = _wndproc_keyboard;
  }
  if (device_mouse) {
    _mouse = make_new<Win32DirectXMouse>(*this);
  } else {
    _wndproc_mouse = make_new<Win32WndProcMouse>(*this);
    _mouse = _wndproc_mouse;
  }

  // Slot 0 is the keyboard, slot 1 the mouse and slots 2 to 5 the pads, so pad 3 sits in slot 5.
  // update follows this order.
  _controllers.resize(2 + PADS);
  _pads.resize(PADS);
  _controllers[0] = _keyboard;
  _controllers[1] = _mouse;
  for (u32 index = 0; index < PADS; ++index) {
    _pads[index] = make_new<XboxController>(index, *this);
    _controllers[2 + index] = _pads[index];
  }
}

InputManager::~InputManager() {
  // Each device is in this array exactly once, so it is deleted once. The keyboard, mouse and pad
  // pointers refer to the same objects and must not be deleted too.
  for (InputController* controller : _controllers)
    make_delete(controller);
  // The arrays' storage also came from this allocator, so it is given back before the base
  // destructor checks for leftovers.
  _controllers.set_capacity(0);
  _pads.set_capacity(0);
}

void InputManager::update() {
  for (InputController* controller : _controllers)
    controller->update();
}

InputController* InputManager::pad(u32 index) const {
  XASSERT(index < _pads.size());
  return _pads[index];
}

void InputManager::on_key_down(u32 virtual_key, u32 repeat_count, bool flags_present,
                               bool extended_key, bool previous_key_state) {
  // Null unless the settings chose the window-fed keyboard.
  if (_wndproc_keyboard)
    _wndproc_keyboard->on_key_down(virtual_key, repeat_count, flags_present, extended_key,
                                   previous_key_state);
}

void InputManager::on_key_up(u32 virtual_key, bool flags_present) {
  if (_wndproc_keyboard)
    _wndproc_keyboard->on_key_up(virtual_key, flags_present);
}

void InputManager::on_button_down(u32 button) {
  // The mouse functions test their own pointer, so a window-fed mouse works beside a keyboard of
  // another kind, and the reverse.
  if (_wndproc_mouse)
    _wndproc_mouse->on_button_down(button);
}

void InputManager::on_button_up(u32 button) {
  if (_wndproc_mouse)
    _wndproc_mouse->on_button_up(button);
}

void InputManager::on_wheel(const Vector3& v) {
  if (_wndproc_mouse)
    _wndproc_mouse->on_wheel(v);
}

void InputManager::on_raw_move(const Vector3& v) {
  if (_wndproc_mouse)
    _wndproc_mouse->on_raw_move(v);
}

}  // namespace tundra
