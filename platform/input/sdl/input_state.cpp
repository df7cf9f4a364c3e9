/*
 * Answers polls for keyboard and mouse state from SDL, unless another source is installed. Key
 * reads translate SDL scancodes into virtual-key or device key codes, and show the keys as of
 * SDL's last event pump. Reading the device mouse consumes the motion and wheel totals, so two
 * readers would split them between them.
 */
#include "platform/input/input_state.h"

#include <SDL2/SDL.h>

#include <cstring>

#include "platform/input/sdl/input_devices.h"
#include "platform/window/sdl/key_codes.h"

namespace tundra {

namespace {

// The window system's state: SDL's keyboard and mouse state, and the wheel motion SDL reports
// only as events, added up as they are queued.
class SdlInputState final : public InputStateSource {
public:
  void read_key_state(u8 down[256]) override {
    memset(down, 0, 256);
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    for (int scancode = 0; scancode < count; ++scancode) {
      if (!keys[scancode])
        continue;
      // A code of 0 means the key has no virtual-key code; it is skipped so that entry 0 stays
      // clear.
      const u8 key = sdl::key_code(u32(scancode)).virtual_key;
      if (key)
        down[key] = 1;
    }
    // Shift, control and alt under their shared codes as well.
    down[16] = down[160] | down[161];
    // These must follow the loop, which fills the left and right entries they combine.
    down[17] = down[162] | down[163];
    down[18] = down[164] | down[165];
    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
    down[1] = (buttons & SDL_BUTTON_LMASK) != 0;
    // SDL's mask for the right button is 4, so the comparison is what brings the entry to 1.
    down[2] = (buttons & SDL_BUTTON_RMASK) != 0;
    down[4] = (buttons & SDL_BUTTON_MMASK) != 0;
    down[5] = (buttons & SDL_BUTTON_X1MASK) != 0;
    down[6] = (buttons & SDL_BUTTON_X2MASK) != 0;
  }

  const char* device_keyboard_name() override { return "Keyboard"; }
  u32 device_key_count() override { return sdl::device_key_count(); }

  bool read_device_keys(u8 state[256]) override {
    if (!input_devices_start())
      return false;
    memset(state, 0, 256);
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    for (int scancode = 0; scancode < count; ++scancode) {
      const u8 key = sdl::key_code(u32(scancode)).device_key;
      if (keys[scancode] && key)
        state[key] = 0x80;
    }
    return true;
  }

  const char* device_mouse_name() override { return "Mouse"; }

  bool read_device_mouse(DeviceMouseState& state) override {
    // The start also installs the event watch that adds up wheel motion.
    if (!input_devices_start())
      return false;
    // Clears buttons 5 to 7 too, which nothing below sets.
    state = {};
    // SDL returns the motion since the previous call and restarts its count; the wheel total is
    // likewise reset to zero by being taken.
    SDL_GetRelativeMouseState(&state.x, &state.y);
    state.z = sdl::take_wheel_motion();
    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
    state.buttons[0] = buttons & SDL_BUTTON_LMASK ? 0x80 : 0;
    state.buttons[1] = buttons & SDL_BUTTON_RMASK ? 0x80 : 0;
    state.buttons[2] = buttons & SDL_BUTTON_MMASK ? 0x80 : 0;
    state.buttons[3] = buttons & SDL_BUTTON_X1MASK ? 0x80 : 0;
    state.buttons[4] = buttons & SDL_BUTTON_X2MASK ? 0x80 : 0;
    return true;
  }
};

SdlInputState g_sdl_state;
// Borrowed, not owned: an installed source must stay alive until it is replaced.
InputStateSource* g_installed = nullptr;

}  // namespace

InputStateSource& input_state_source() { return g_installed ? *g_installed : g_sdl_state; }

void set_input_state_source(InputStateSource* source) { g_installed = source; }

}  // namespace tundra
