#include "platform/window/sdl/key_codes.h"

#include <SDL2/SDL_scancode.h>

#include <array>

namespace tundra::sdl {

namespace {

struct Row {
  SDL_Scancode scancode;
  u8 virtual_key;
  u8 scan_code;
  bool extended;
};

constexpr bool E = true;  // the scan code has the E0 prefix

// Positions of a US keyboard. Virtual-key codes: letters and digits are their upper-case
// characters; the others are the window system's numbers for the key.
constexpr Row ROWS[] = {
    {SDL_SCANCODE_A, 'A', 0x1E, false},
    {SDL_SCANCODE_B, 'B', 0x30, false},
    {SDL_SCANCODE_C, 'C', 0x2E, false},
    {SDL_SCANCODE_D, 'D', 0x20, false},
    {SDL_SCANCODE_E, 'E', 0x12, false},
    {SDL_SCANCODE_F, 'F', 0x21, false},
    {SDL_SCANCODE_G, 'G', 0x22, false},
    {SDL_SCANCODE_H, 'H', 0x23, false},
    {SDL_SCANCODE_I, 'I', 0x17, false},
    {SDL_SCANCODE_J, 'J', 0x24, false},
    {SDL_SCANCODE_K, 'K', 0x25, false},
    {SDL_SCANCODE_L, 'L', 0x26, false},
    {SDL_SCANCODE_M, 'M', 0x32, false},
    {SDL_SCANCODE_N, 'N', 0x31, false},
    {SDL_SCANCODE_O, 'O', 0x18, false},
    {SDL_SCANCODE_P, 'P', 0x19, false},
    {SDL_SCANCODE_Q, 'Q', 0x10, false},
    {SDL_SCANCODE_R, 'R', 0x13, false},
    {SDL_SCANCODE_S, 'S', 0x1F, false},
    {SDL_SCANCODE_T, 'T', 0x14, false},
    {SDL_SCANCODE_U, 'U', 0x16, false},
    {SDL_SCANCODE_V, 'V', 0x2F, false},
    {SDL_SCANCODE_W, 'W', 0x11, false},
    {SDL_SCANCODE_X, 'X', 0x2D, false},
    {SDL_SCANCODE_Y, 'Y', 0x15, false},
    {SDL_SCANCODE_Z, 'Z', 0x2C, false},
    {SDL_SCANCODE_1, '1', 0x02, false},
    {SDL_SCANCODE_2, '2', 0x03, false},
    {SDL_SCANCODE_3, '3', 0x04, false},
    {SDL_SCANCODE_4, '4', 0x05, false},
    {SDL_SCANCODE_5, '5', 0x06, false},
    {SDL_SCANCODE_6, '6', 0x07, false},
    {SDL_SCANCODE_7, '7', 0x08, false},
    {SDL_SCANCODE_8, '8', 0x09, false},
    {SDL_SCANCODE_9, '9', 0x0A, false},
    {SDL_SCANCODE_0, '0', 0x0B, false},
    {SDL_SCANCODE_RETURN, 13, 0x1C, false},
    {SDL_SCANCODE_ESCAPE, 27, 0x01, false},
    {SDL_SCANCODE_BACKSPACE, 8, 0x0E, false},
    {SDL_SCANCODE_TAB, 9, 0x0F, false},
    {SDL_SCANCODE_SPACE, 32, 0x39, false},
    {SDL_SCANCODE_MINUS, 189, 0x0C, false},
    {SDL_SCANCODE_EQUALS, 187, 0x0D, false},
    {SDL_SCANCODE_LEFTBRACKET, 219, 0x1A, false},
    {SDL_SCANCODE_RIGHTBRACKET, 221, 0x1B, false},
    {SDL_SCANCODE_BACKSLASH, 220, 0x2B, false},
    {SDL_SCANCODE_NONUSHASH, 220, 0x2B, false},
    {SDL_SCANCODE_SEMICOLON, 186, 0x27, false},
    {SDL_SCANCODE_APOSTROPHE, 222, 0x28, false},
    {SDL_SCANCODE_GRAVE, 192, 0x29, false},
    {SDL_SCANCODE_COMMA, 188, 0x33, false},
    {SDL_SCANCODE_PERIOD, 190, 0x34, false},
    {SDL_SCANCODE_SLASH, 191, 0x35, false},
    {SDL_SCANCODE_CAPSLOCK, 20, 0x3A, false},
    {SDL_SCANCODE_F1, 112, 0x3B, false},
    {SDL_SCANCODE_F2, 113, 0x3C, false},
    {SDL_SCANCODE_F3, 114, 0x3D, false},
    {SDL_SCANCODE_F4, 115, 0x3E, false},
    {SDL_SCANCODE_F5, 116, 0x3F, false},
    {SDL_SCANCODE_F6, 117, 0x40, false},
    {SDL_SCANCODE_F7, 118, 0x41, false},
    {SDL_SCANCODE_F8, 119, 0x42, false},
    {SDL_SCANCODE_F9, 120, 0x43, false},
    {SDL_SCANCODE_F10, 121, 0x44, false},
    {SDL_SCANCODE_F11, 122, 0x57, false},
    {SDL_SCANCODE_F12, 123, 0x58, false},
    {SDL_SCANCODE_PRINTSCREEN, 44, 0x37, E},
    {SDL_SCANCODE_SCROLLLOCK, 145, 0x46, false},
    // Pause sends its scan code without the prefix; num lock sends the same code with it.
    {SDL_SCANCODE_PAUSE, 19, 0x45, false},
    {SDL_SCANCODE_INSERT, 45, 0x52, E},
    {SDL_SCANCODE_HOME, 36, 0x47, E},
    {SDL_SCANCODE_PAGEUP, 33, 0x49, E},
    {SDL_SCANCODE_DELETE, 46, 0x53, E},
    {SDL_SCANCODE_END, 35, 0x4F, E},
    {SDL_SCANCODE_PAGEDOWN, 34, 0x51, E},
    {SDL_SCANCODE_RIGHT, 39, 0x4D, E},
    {SDL_SCANCODE_LEFT, 37, 0x4B, E},
    {SDL_SCANCODE_DOWN, 40, 0x50, E},
    {SDL_SCANCODE_UP, 38, 0x48, E},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144, 0x45, E},
    {SDL_SCANCODE_KP_DIVIDE, 111, 0x35, E},
    {SDL_SCANCODE_KP_MULTIPLY, 106, 0x37, false},
    {SDL_SCANCODE_KP_MINUS, 109, 0x4A, false},
    {SDL_SCANCODE_KP_PLUS, 107, 0x4E, false},
    {SDL_SCANCODE_KP_ENTER, 13, 0x1C, E},
    {SDL_SCANCODE_KP_1, 97, 0x4F, false},
    {SDL_SCANCODE_KP_2, 98, 0x50, false},
    {SDL_SCANCODE_KP_3, 99, 0x51, false},
    {SDL_SCANCODE_KP_4, 100, 0x4B, false},
    {SDL_SCANCODE_KP_5, 101, 0x4C, false},
    {SDL_SCANCODE_KP_6, 102, 0x4D, false},
    {SDL_SCANCODE_KP_7, 103, 0x47, false},
    {SDL_SCANCODE_KP_8, 104, 0x48, false},
    {SDL_SCANCODE_KP_9, 105, 0x49, false},
    {SDL_SCANCODE_KP_0, 96, 0x52, false},
    {SDL_SCANCODE_KP_PERIOD, 110, 0x53, false},
    {SDL_SCANCODE_KP_COMMA, 108, 0x7E, false},
    {SDL_SCANCODE_NONUSBACKSLASH, 226, 0x56, false},
    {SDL_SCANCODE_APPLICATION, 93, 0x5D, E},
    {SDL_SCANCODE_F13, 124, 0x64, false},
    {SDL_SCANCODE_F14, 125, 0x65, false},
    {SDL_SCANCODE_F15, 126, 0x66, false},
    {SDL_SCANCODE_F16, 127, 0x67, false},
    {SDL_SCANCODE_F17, 128, 0x68, false},
    {SDL_SCANCODE_F18, 129, 0x69, false},
    {SDL_SCANCODE_F19, 130, 0x6A, false},
    {SDL_SCANCODE_F20, 131, 0x6B, false},
    {SDL_SCANCODE_F21, 132, 0x6C, false},
    {SDL_SCANCODE_F22, 133, 0x6D, false},
    {SDL_SCANCODE_F23, 134, 0x6E, false},
    {SDL_SCANCODE_F24, 135, 0x76, false},
    {SDL_SCANCODE_EXECUTE, 43, 0, false},
    {SDL_SCANCODE_HELP, 47, 0, false},
    {SDL_SCANCODE_SELECT, 41, 0, false},
    {SDL_SCANCODE_CLEAR, 12, 0x4C, false},
    {SDL_SCANCODE_INTERNATIONAL1, 193, 0x73, false},
    {SDL_SCANCODE_INTERNATIONAL2, 21, 0x70, false},
    {SDL_SCANCODE_INTERNATIONAL3, 220, 0x7D, false},
    {SDL_SCANCODE_INTERNATIONAL4, 28, 0x79, false},
    {SDL_SCANCODE_INTERNATIONAL5, 29, 0x7B, false},
    {SDL_SCANCODE_LANG1, 21, 0x72, false},
    {SDL_SCANCODE_LANG2, 25, 0x71, false},
    {SDL_SCANCODE_LCTRL, 162, 0x1D, false},
    {SDL_SCANCODE_LSHIFT, 160, 0x2A, false},
    {SDL_SCANCODE_LALT, 164, 0x38, false},
    {SDL_SCANCODE_LGUI, 91, 0x5B, E},
    {SDL_SCANCODE_RCTRL, 163, 0x1D, E},
    {SDL_SCANCODE_RSHIFT, 161, 0x36, false},
    {SDL_SCANCODE_RALT, 165, 0x38, E},
    {SDL_SCANCODE_RGUI, 92, 0x5C, E},
    {SDL_SCANCODE_MUTE, 173, 0x20, E},
    {SDL_SCANCODE_AUDIOMUTE, 173, 0x20, E},
    {SDL_SCANCODE_VOLUMEDOWN, 174, 0x2E, E},
    {SDL_SCANCODE_VOLUMEUP, 175, 0x30, E},
    {SDL_SCANCODE_AUDIONEXT, 176, 0x19, E},
    {SDL_SCANCODE_AUDIOPREV, 177, 0x10, E},
    {SDL_SCANCODE_AUDIOSTOP, 178, 0x24, E},
    {SDL_SCANCODE_AUDIOPLAY, 179, 0x22, E},
    {SDL_SCANCODE_MAIL, 180, 0x6C, E},
    {SDL_SCANCODE_MEDIASELECT, 181, 0x6D, E},
    {SDL_SCANCODE_COMPUTER, 182, 0x6B, E},
    {SDL_SCANCODE_CALCULATOR, 183, 0x21, E},
    {SDL_SCANCODE_AC_BACK, 166, 0x6A, E},
    {SDL_SCANCODE_AC_FORWARD, 167, 0x69, E},
    {SDL_SCANCODE_AC_REFRESH, 168, 0x67, E},
    {SDL_SCANCODE_AC_STOP, 169, 0x68, E},
    {SDL_SCANCODE_AC_SEARCH, 170, 0x65, E},
    {SDL_SCANCODE_AC_BOOKMARKS, 171, 0x66, E},
    {SDL_SCANCODE_AC_HOME, 172, 0x32, E},
    {SDL_SCANCODE_SLEEP, 95, 0x5F, E},
};

constexpr std::array<KeyCode, SDL_NUM_SCANCODES> build_table() {
  std::array<KeyCode, SDL_NUM_SCANCODES> table{};
  for (const Row& row : ROWS)
    table[row.scancode] = {row.virtual_key, row.scan_code, row.extended};
  return table;
}

constexpr std::array<KeyCode, SDL_NUM_SCANCODES> TABLE = build_table();

}  // namespace

KeyCode key_code(u32 sdl_scancode) {
  return sdl_scancode < TABLE.size() ? TABLE[sdl_scancode] : KeyCode{};
}

u32 message_virtual_key(u32 virtual_key) {
  switch (virtual_key) {
    case 160:
    case 161:
      return 16;
    case 162:
    case 163:
      return 17;
    case 164:
    case 165:
      return 18;
    default:
      return virtual_key;
  }
}

}  // namespace tundra::sdl
