/*
 * Translates SDL scancodes into the codes the engine knows a key by. One list of rows, each for a
 * different SDL scancode, is spread at compile time into an array indexed by scancode, so that a
 * lookup is a bounds check and a load. The same rows yield the size that an array indexed by
 * device key needs, so adding a row updates both results. A separate function folds the left and
 * right codes of shift, control and alt into the shared ones that key messages report. All of it
 * is constant data and pure functions, with no required order of calls.
 */
#include "platform/window/sdl/key_codes.h"

#include <SDL2/SDL_scancode.h>

#include <array>

namespace tundra::sdl {

namespace {

// One key of the list. The SDL scancode becomes the index in the finished table, and the other
// four fields become the KeyCode stored there, in the same order. Different scancodes may share
// codes: SDL_SCANCODE_BACKSLASH and SDL_SCANCODE_NONUSHASH both give 220 and 0x2B, so the mapping
// cannot be inverted.
struct Row {
  SDL_Scancode scancode;
  u8 virtual_key;
  u8 scan_code;
  bool extended;
  u8 device_key;
};

constexpr bool E = true;  // the scan code has the E0 prefix

// Positions of a US keyboard. Virtual-key codes: letters and digits are their upper-case
// characters; the others are the window system's numbers for the key. Device key codes are the
// scan codes with 0x80 added for the E0 prefix, except where noted.
constexpr Row ROWS[] = {
    {SDL_SCANCODE_A, 'A', 0x1E, false, 0x1E},
    {SDL_SCANCODE_B, 'B', 0x30, false, 0x30},
    {SDL_SCANCODE_C, 'C', 0x2E, false, 0x2E},
    {SDL_SCANCODE_D, 'D', 0x20, false, 0x20},
    {SDL_SCANCODE_E, 'E', 0x12, false, 0x12},
    {SDL_SCANCODE_F, 'F', 0x21, false, 0x21},
    {SDL_SCANCODE_G, 'G', 0x22, false, 0x22},
    {SDL_SCANCODE_H, 'H', 0x23, false, 0x23},
    {SDL_SCANCODE_I, 'I', 0x17, false, 0x17},
    {SDL_SCANCODE_J, 'J', 0x24, false, 0x24},
    {SDL_SCANCODE_K, 'K', 0x25, false, 0x25},
    {SDL_SCANCODE_L, 'L', 0x26, false, 0x26},
    {SDL_SCANCODE_M, 'M', 0x32, false, 0x32},
    {SDL_SCANCODE_N, 'N', 0x31, false, 0x31},
    {SDL_SCANCODE_O, 'O', 0x18, false, 0x18},
    {SDL_SCANCODE_P, 'P', 0x19, false, 0x19},
    {SDL_SCANCODE_Q, 'Q', 0x10, false, 0x10},
    {SDL_SCANCODE_R, 'R', 0x13, false, 0x13},
    {SDL_SCANCODE_S, 'S', 0x1F, false, 0x1F},
    {SDL_SCANCODE_T, 'T', 0x14, false, 0x14},
    {SDL_SCANCODE_U, 'U', 0x16, false, 0x16},
    {SDL_SCANCODE_V, 'V', 0x2F, false, 0x2F},
    {SDL_SCANCODE_W, 'W', 0x11, false, 0x11},
    {SDL_SCANCODE_X, 'X', 0x2D, false, 0x2D},
    {SDL_SCANCODE_Y, 'Y', 0x15, false, 0x15},
    {SDL_SCANCODE_Z, 'Z', 0x2C, false, 0x2C},
    {SDL_SCANCODE_1, '1', 0x02, false, 0x02},
    {SDL_SCANCODE_2, '2', 0x03, false, 0x03},
    {SDL_SCANCODE_3, '3', 0x04, false, 0x04},
    {SDL_SCANCODE_4, '4', 0x05, false, 0x05},
    {SDL_SCANCODE_5, '5', 0x06, false, 0x06},
    {SDL_SCANCODE_6, '6', 0x07, false, 0x07},
    {SDL_SCANCODE_7, '7', 0x08, false, 0x08},
    {SDL_SCANCODE_8, '8', 0x09, false, 0x09},
    {SDL_SCANCODE_9, '9', 0x0A, false, 0x0A},
    {SDL_SCANCODE_0, '0', 0x0B, false, 0x0B},
    {SDL_SCANCODE_RETURN, 13, 0x1C, false, 0x1C},
    {SDL_SCANCODE_ESCAPE, 27, 0x01, false, 0x01},
    {SDL_SCANCODE_BACKSPACE, 8, 0x0E, false, 0x0E},
    {SDL_SCANCODE_TAB, 9, 0x0F, false, 0x0F},
    {SDL_SCANCODE_SPACE, 32, 0x39, false, 0x39},
    {SDL_SCANCODE_MINUS, 189, 0x0C, false, 0x0C},
    {SDL_SCANCODE_EQUALS, 187, 0x0D, false, 0x0D},
    {SDL_SCANCODE_LEFTBRACKET, 219, 0x1A, false, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 221, 0x1B, false, 0x1B},
    {SDL_SCANCODE_BACKSLASH, 220, 0x2B, false, 0x2B},
    {SDL_SCANCODE_NONUSHASH, 220, 0x2B, false, 0x2B},
    {SDL_SCANCODE_SEMICOLON, 186, 0x27, false, 0x27},
    {SDL_SCANCODE_APOSTROPHE, 222, 0x28, false, 0x28},
    {SDL_SCANCODE_GRAVE, 192, 0x29, false, 0x29},
    {SDL_SCANCODE_COMMA, 188, 0x33, false, 0x33},
    {SDL_SCANCODE_PERIOD, 190, 0x34, false, 0x34},
    {SDL_SCANCODE_SLASH, 191, 0x35, false, 0x35},
    {SDL_SCANCODE_CAPSLOCK, 20, 0x3A, false, 0x3A},
    {SDL_SCANCODE_F1, 112, 0x3B, false, 0x3B},
    {SDL_SCANCODE_F2, 113, 0x3C, false, 0x3C},
    {SDL_SCANCODE_F3, 114, 0x3D, false, 0x3D},
    {SDL_SCANCODE_F4, 115, 0x3E, false, 0x3E},
    {SDL_SCANCODE_F5, 116, 0x3F, false, 0x3F},
    {SDL_SCANCODE_F6, 117, 0x40, false, 0x40},
    {SDL_SCANCODE_F7, 118, 0x41, false, 0x41},
    {SDL_SCANCODE_F8, 119, 0x42, false, 0x42},
    {SDL_SCANCODE_F9, 120, 0x43, false, 0x43},
    {SDL_SCANCODE_F10, 121, 0x44, false, 0x44},
    {SDL_SCANCODE_F11, 122, 0x57, false, 0x57},
    {SDL_SCANCODE_F12, 123, 0x58, false, 0x58},
    {SDL_SCANCODE_PRINTSCREEN, 44, 0x37, E, 0xB7},
    {SDL_SCANCODE_SCROLLLOCK, 145, 0x46, false, 0x46},
    // Pause sends its scan code without the prefix and num lock the same code with it; as device
    // keys the two are the other way round.
    {SDL_SCANCODE_PAUSE, 19, 0x45, false, 0xC5},
    {SDL_SCANCODE_INSERT, 45, 0x52, E, 0xD2},
    {SDL_SCANCODE_HOME, 36, 0x47, E, 0xC7},
    {SDL_SCANCODE_PAGEUP, 33, 0x49, E, 0xC9},
    {SDL_SCANCODE_DELETE, 46, 0x53, E, 0xD3},
    {SDL_SCANCODE_END, 35, 0x4F, E, 0xCF},
    {SDL_SCANCODE_PAGEDOWN, 34, 0x51, E, 0xD1},
    {SDL_SCANCODE_RIGHT, 39, 0x4D, E, 0xCD},
    {SDL_SCANCODE_LEFT, 37, 0x4B, E, 0xCB},
    {SDL_SCANCODE_DOWN, 40, 0x50, E, 0xD0},
    {SDL_SCANCODE_UP, 38, 0x48, E, 0xC8},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144, 0x45, E, 0x45},
    {SDL_SCANCODE_KP_DIVIDE, 111, 0x35, E, 0xB5},
    {SDL_SCANCODE_KP_MULTIPLY, 106, 0x37, false, 0x37},
    {SDL_SCANCODE_KP_MINUS, 109, 0x4A, false, 0x4A},
    {SDL_SCANCODE_KP_PLUS, 107, 0x4E, false, 0x4E},
    {SDL_SCANCODE_KP_ENTER, 13, 0x1C, E, 0x9C},
    {SDL_SCANCODE_KP_1, 97, 0x4F, false, 0x4F},
    {SDL_SCANCODE_KP_2, 98, 0x50, false, 0x50},
    {SDL_SCANCODE_KP_3, 99, 0x51, false, 0x51},
    {SDL_SCANCODE_KP_4, 100, 0x4B, false, 0x4B},
    {SDL_SCANCODE_KP_5, 101, 0x4C, false, 0x4C},
    {SDL_SCANCODE_KP_6, 102, 0x4D, false, 0x4D},
    {SDL_SCANCODE_KP_7, 103, 0x47, false, 0x47},
    {SDL_SCANCODE_KP_8, 104, 0x48, false, 0x48},
    {SDL_SCANCODE_KP_9, 105, 0x49, false, 0x49},
    {SDL_SCANCODE_KP_0, 96, 0x52, false, 0x52},
    {SDL_SCANCODE_KP_PERIOD, 110, 0x53, false, 0x53},
    {SDL_SCANCODE_KP_COMMA, 108, 0x7E, false, 0xB3},
    {SDL_SCANCODE_KP_EQUALS, 0, 0x0D, E, 0x8D},
    {SDL_SCANCODE_POWER, 0, 0x5E, E, 0xDE},
    {SDL_SCANCODE_NONUSBACKSLASH, 226, 0x56, false, 0x56},
    {SDL_SCANCODE_APPLICATION, 93, 0x5D, E, 0xDD},
    {SDL_SCANCODE_F13, 124, 0x64, false, 0x64},
    {SDL_SCANCODE_F14, 125, 0x65, false, 0x65},
    {SDL_SCANCODE_F15, 126, 0x66, false, 0x66},
    {SDL_SCANCODE_F16, 127, 0x67, false, 0},
    {SDL_SCANCODE_F17, 128, 0x68, false, 0},
    {SDL_SCANCODE_F18, 129, 0x69, false, 0},
    {SDL_SCANCODE_F19, 130, 0x6A, false, 0},
    {SDL_SCANCODE_F20, 131, 0x6B, false, 0},
    {SDL_SCANCODE_F21, 132, 0x6C, false, 0},
    {SDL_SCANCODE_F22, 133, 0x6D, false, 0},
    {SDL_SCANCODE_F23, 134, 0x6E, false, 0},
    {SDL_SCANCODE_F24, 135, 0x76, false, 0},
    {SDL_SCANCODE_EXECUTE, 43, 0, false, 0},
    {SDL_SCANCODE_HELP, 47, 0, false, 0},
    {SDL_SCANCODE_SELECT, 41, 0, false, 0},
    {SDL_SCANCODE_CLEAR, 12, 0x4C, false, 0},
    {SDL_SCANCODE_INTERNATIONAL1, 193, 0x73, false, 0x73},
    {SDL_SCANCODE_INTERNATIONAL2, 21, 0x70, false, 0x70},
    {SDL_SCANCODE_INTERNATIONAL3, 220, 0x7D, false, 0x7D},
    {SDL_SCANCODE_INTERNATIONAL4, 28, 0x79, false, 0x79},
    {SDL_SCANCODE_INTERNATIONAL5, 29, 0x7B, false, 0x7B},
    {SDL_SCANCODE_LANG1, 21, 0x72, false, 0},
    {SDL_SCANCODE_LANG2, 25, 0x71, false, 0},
    {SDL_SCANCODE_LCTRL, 162, 0x1D, false, 0x1D},
    {SDL_SCANCODE_LSHIFT, 160, 0x2A, false, 0x2A},
    {SDL_SCANCODE_LALT, 164, 0x38, false, 0x38},
    {SDL_SCANCODE_LGUI, 91, 0x5B, E, 0xDB},
    {SDL_SCANCODE_RCTRL, 163, 0x1D, E, 0x9D},
    {SDL_SCANCODE_RSHIFT, 161, 0x36, false, 0x36},
    {SDL_SCANCODE_RALT, 165, 0x38, E, 0xB8},
    {SDL_SCANCODE_RGUI, 92, 0x5C, E, 0xDC},
    {SDL_SCANCODE_MUTE, 173, 0x20, E, 0xA0},
    {SDL_SCANCODE_AUDIOMUTE, 173, 0x20, E, 0xA0},
    {SDL_SCANCODE_VOLUMEDOWN, 174, 0x2E, E, 0xAE},
    {SDL_SCANCODE_VOLUMEUP, 175, 0x30, E, 0xB0},
    {SDL_SCANCODE_AUDIONEXT, 176, 0x19, E, 0x99},
    {SDL_SCANCODE_AUDIOPREV, 177, 0x10, E, 0x90},
    {SDL_SCANCODE_AUDIOSTOP, 178, 0x24, E, 0xA4},
    {SDL_SCANCODE_AUDIOPLAY, 179, 0x22, E, 0xA2},
    {SDL_SCANCODE_MAIL, 180, 0x6C, E, 0xEC},
    {SDL_SCANCODE_MEDIASELECT, 181, 0x6D, E, 0xED},
    {SDL_SCANCODE_COMPUTER, 182, 0x6B, E, 0xEB},
    {SDL_SCANCODE_CALCULATOR, 183, 0x21, E, 0xA1},
    {SDL_SCANCODE_AC_BACK, 166, 0x6A, E, 0xEA},
    {SDL_SCANCODE_AC_FORWARD, 167, 0x69, E, 0xE9},
    {SDL_SCANCODE_AC_REFRESH, 168, 0x67, E, 0xE7},
    {SDL_SCANCODE_AC_STOP, 169, 0x68, E, 0xE8},
    {SDL_SCANCODE_AC_SEARCH, 170, 0x65, E, 0xE5},
    {SDL_SCANCODE_AC_BOOKMARKS, 171, 0x66, E, 0xE6},
    {SDL_SCANCODE_AC_HOME, 172, 0x32, E, 0xB2},
    {SDL_SCANCODE_SLEEP, 95, 0x5F, E, 0xDF},
};

// Starts from an array of zeros, so a scancode without a row reads as a key with no codes at all.
// Each row then overwrites one entry. Two rows for the same scancode would still compile and the
// later one would win, so the scancodes in the list must stay distinct. A scancode beyond the
// array cannot slip through, because constant evaluation rejects the write.
constexpr std::array<KeyCode, SDL_NUM_SCANCODES> build_table() {
  std::array<KeyCode, SDL_NUM_SCANCODES> table{};
  for (const Row& row : ROWS)
    table[row.scancode] = {row.virtual_key, row.scan_code, row.extended, row.device_key};
  return table;
}

// Being constexpr, the table is complete before any code runs, so lookups work even while other
// static objects are being constructed.
constexpr std::array<KeyCode, SDL_NUM_SCANCODES> TABLE = build_table();

// Scans all the rows because they are not sorted by device key: the last row has 0xDF, while the
// highest code, 0xED, belongs to SDL_SCANCODE_MEDIASELECT. Rows whose device key is 0 never raise
// the result.
constexpr u32 highest_device_key() {
  u32 highest = 0;
  for (const Row& row : ROWS)
    highest = row.device_key > highest ? row.device_key : highest;
  return highest;
}

}  // namespace

// The bounds check covers scancodes past the end of SDL's range; those give the same zeros as an
// unlisted key. Callers must test the field they need, since a key may have one code and lack
// another: SDL_SCANCODE_KP_EQUALS has device key 0x8D but virtual key 0. The extended flag tells
// twins apart: both enter keys give 13 and 0x1C, and only the keypad's is extended.
KeyCode key_code(u32 sdl_scancode) {
  return sdl_scancode < TABLE.size() ? TABLE[sdl_scancode] : KeyCode{};
}

// With 0xED (237) as the highest code this gives 238, so an array of that many entries can be
// indexed by the device key of any table entry, including the 0 of keys that have none.
u32 device_key_count() { return highest_device_key() + 1; }

// The side is lost from the code but not from the message, whose key data still holds the scan
// code and extended bit. Left and right shift differ by scan code (0x2A and 0x36); left and right
// control share 0x1D and differ by the extended bit, as the two alt keys do with 0x38.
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
    // The left and right GUI keys (91 and 92) also come through here, so they keep separate codes
    // in messages.
    default:
      return virtual_key;
  }
}

}  // namespace tundra::sdl
