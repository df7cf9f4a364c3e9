#pragma once

#include "engine/input/input_controller.h"

namespace tundra {

// The button and axis names of the input devices. Buttons a table leaves out keep empty names.

// The keyboards fed by window messages, by virtual-key code (190 names).
extern const InputName VIRTUAL_KEY_NAMES[];
extern const u32 VIRTUAL_KEY_NAME_COUNT;
// The polled keyboard: the virtual-key names with the four arrow keys renamed.
extern const InputName KEY_STATE_RENAMES[];
extern const u32 KEY_STATE_RENAME_COUNT;
// The device keyboard, by device key code (144 names).
extern const InputName DEVICE_KEY_NAMES[];
extern const u32 DEVICE_KEY_NAME_COUNT;

// 14 buttons and the axes "mouse" and "wheel".
extern const InputName WINDOW_MOUSE_BUTTON_NAMES[];
extern const u32 WINDOW_MOUSE_BUTTON_COUNT;
extern const char* const WINDOW_MOUSE_AXIS_NAMES[2];
// 10 buttons and the axis "mouse".
extern const InputName DEVICE_MOUSE_BUTTON_NAMES[];
extern const u32 DEVICE_MOUSE_BUTTON_COUNT;
extern const char* const DEVICE_MOUSE_AXIS_NAMES[1];
// 16 buttons in the bit order of the pad's button word, and the axes "left", "right", "dpad".
extern const InputName PAD_BUTTON_NAMES[];
extern const u32 PAD_BUTTON_COUNT;
extern const char* const PAD_AXIS_NAMES[3];

}  // namespace tundra
