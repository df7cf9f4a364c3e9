#pragma once

#include "foundation/utility/types.h"

namespace tundra::sdl {

// How one physical key is known to the engine: by its virtual-key code, by the PC keyboard's scan
// code and by its device key code. Keys are placed by position on a US keyboard (what the key-code
// tables index), so a key means the same whatever layout the user has chosen.
struct KeyCode {
  u8 virtual_key;  // 0: the key has no virtual-key code
  u8 scan_code;    // set-1 scan code without its E0 prefix
  bool extended;   // the scan code has the E0 prefix
  u8 device_key;   // 0: the key has no device key code
};

// By SDL scancode; a key the engine does not know gives all zeros.
KeyCode key_code(u32 sdl_scancode);

// 1 + the highest device key code of any key.
u32 device_key_count();

// The virtual key a key message reports: a shift, control or alt key is reported by the code they
// share (16, 17, 18), not by the code of its side.
u32 message_virtual_key(u32 virtual_key);

}  // namespace tundra::sdl
