#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// Up to four game pads, each known by a user index 0 to 3 that it keeps while connected. A pad
// that connects takes the lowest free index.

// The state of one pad, 16 bytes.
struct PadState {
  u32 packet;      // changes whenever the rest of the state does
  u16 buttons;     // bits in PAD_* order below
  u8 left_trigger, right_trigger;  // 0 to 255
  i16 thumb_lx, thumb_ly;          // -32768 to 32767; y positive upward
  i16 thumb_rx, thumb_ry;
};
static_assert(sizeof(PadState) == 16);

// Bits of PadState::buttons. Bits 10 and 11 are never set.
enum PadButton : u16 {
  PAD_DPAD_UP = 0x0001,
  PAD_DPAD_DOWN = 0x0002,
  PAD_DPAD_LEFT = 0x0004,
  PAD_DPAD_RIGHT = 0x0008,
  PAD_START = 0x0010,
  PAD_BACK = 0x0020,
  PAD_LEFT_THUMB = 0x0040,
  PAD_RIGHT_THUMB = 0x0080,
  PAD_LEFT_SHOULDER = 0x0100,
  PAD_RIGHT_SHOULDER = 0x0200,
  PAD_A = 0x1000,
  PAD_B = 0x2000,
  PAD_X = 0x4000,
  PAD_Y = 0x8000,
};

// Reads the pad with the given user index; false when none is connected there (or the input
// devices cannot start, see input_devices_start). The devices are refreshed once per round of
// reads (when a pad is read again), so pads read one after the other see the same moment.
bool read_pad(u32 user_index, PadState& state);

}  // namespace tundra
