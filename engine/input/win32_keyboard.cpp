/*
 * Feeds keyboard buttons from three sources: window key messages queued until the next update, a
 * poll of the key state, and a read of the keyboard device. The constructors fix the number of
 * buttons and their names, and update_state then writes the values by key code. The limit of 256
 * keys bounds the button indices of all three.
 */
#include "engine/input/win32_keyboard.h"

#include "engine/input/input_names.h"
#include "platform/input/input_state.h"

namespace tundra {

namespace {

constexpr u32 KEYS = 256;
constexpr u32 KEY_WORDS = KEYS / 32;
// Room for the messages of a busy frame, so that queueing them rarely allocates.
constexpr u32 EVENT_QUEUE_CAPACITY = 64;

// The device keyboard's state is read into one buffer for the whole process.
u8 g_device_keys[KEYS];

}  // namespace

Win32WndProcKeyboard::Win32WndProcKeyboard(Allocator& allocator)
    : InputController(allocator), _events(allocator) {
  _type = "win32_keyboard";
  _name = "win32_keyboard";
  set_layout(KEYS, KEY_WORDS, 0);
  name_buttons(VIRTUAL_KEY_NAMES, VIRTUAL_KEY_NAME_COUNT);
  _events.set_capacity(EVENT_QUEUE_CAPACITY);
}

void Win32WndProcKeyboard::on_key_down(u32 code, u32, bool, bool, bool previous_key_state) {
  // The range test keeps codes of 256 and up out of the queue, since a queued code later serves as
  // a button index.
  if (previous_key_state || code >= KEYS)
    return;
  _events.push_back({code, true});
}

void Win32WndProcKeyboard::on_key_up(u32 code, bool) {
  if (code >= KEYS)
    return;
  _events.push_back({code, false});
}

void Win32WndProcKeyboard::update_state() {
  apply_events(_events);
}

Win32KeystateKeyboard::Win32KeystateKeyboard(Allocator& allocator) : InputController(allocator) {
  _type = "win32_keyboard";
  _name = "win32_keyboard";
  set_layout(KEYS, KEY_WORDS, 0);
  // The virtual-key names with the arrow keys' own (the old names never enter the index).
  for (u32 i = 0; i < VIRTUAL_KEY_NAME_COUNT; ++i) {
    const char* name = VIRTUAL_KEY_NAMES[i].name;
    // The search has no early exit, so of two renames for one index the last would win; a key
    // without a rename keeps its table name.
    for (u32 j = 0; j < KEY_STATE_RENAME_COUNT; ++j)
      if (KEY_STATE_RENAMES[j].index == VIRTUAL_KEY_NAMES[i].index)
        name = KEY_STATE_RENAMES[j].name;
    set_button_name(VIRTUAL_KEY_NAMES[i].index, String(name));
  }
}

void Win32KeystateKeyboard::update_state() {
  u8 down[KEYS];
  input_state_source().read_key_state(down);
  for (u32 code = 0; code < KEYS; ++code)
    set_button(code, down[code] ? 1.0f : 0.0f);
}

Win32DirectXKeyboard::Win32DirectXKeyboard(Allocator& allocator)
    : InputController(allocator), _device(&input_state_source()) {
  _type = "win32_keyboard";
  _name = _device->device_keyboard_name();
  u32 count = _device->device_key_count();
  // g_device_keys has 256 entries, so a larger device count is cut to that. The word count below
  // rounds up: 101 keys need (101 + 31) / 32 = 4 words.
  count = count > KEYS ? KEYS : count;
  set_layout(count, (count + 31) / 32, 0);
  name_buttons(DEVICE_KEY_NAMES, DEVICE_KEY_NAME_COUNT);
}

void Win32DirectXKeyboard::update_state() {
  if (!_device->read_device_keys(g_device_keys))
    return;
  // Only the high bit of a device byte says that the key is down.
  for (u32 i = 0; i < _buttons.size(); ++i)
    set_button(i, g_device_keys[i] & 0x80 ? 1.0f : 0.0f);
}

}  // namespace tundra
