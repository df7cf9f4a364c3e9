#include "platform/input/pad.h"

#include <SDL2/SDL.h>

#include <cstring>

#include "platform/input/input_state.h"

namespace tundra {

namespace {

constexpr u32 MAX_PADS = 4;

struct Slot {
  SDL_GameController* controller;
  SDL_JoystickID id;
  PadState last;
};
Slot g_slots[MAX_PADS];

// The pads read since SDL last refreshed its devices (bit i: user index i). Refreshing costs far
// more than reading (SDL looks for new devices each time), so it happens once per round of reads:
// when a pad is read a second time.
u32 g_read_since_refresh = (1u << MAX_PADS) - 1;

struct ButtonBit {
  SDL_GameControllerButton button;
  u16 bit;
};
constexpr ButtonBit BUTTON_BITS[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, PAD_DPAD_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT},
    {SDL_CONTROLLER_BUTTON_START, PAD_START},
    {SDL_CONTROLLER_BUTTON_BACK, PAD_BACK},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, PAD_LEFT_THUMB},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PAD_RIGHT_THUMB},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_LEFT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PAD_RIGHT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_A, PAD_A},
    {SDL_CONTROLLER_BUTTON_B, PAD_B},
    {SDL_CONTROLLER_BUTTON_X, PAD_X},
    {SDL_CONTROLLER_BUTTON_Y, PAD_Y},
};

// SDL's triggers run from 0 to 32767; a pad's from 0 to 255.
u8 trigger(Sint16 value) { return value <= 0 ? 0 : u8(value >> 7); }

// SDL's stick y grows downward, a pad's upward: -1 - y maps -32768 to 32767 and 32767 to -32768,
// so both ends of the range stay ends.
i16 upward(Sint16 value) { return i16(-1 - i32(value)); }

// Frees the slots of controllers that have gone, then gives every controller that no slot holds
// the lowest free slot, in SDL's device order.
void assign_new_pads() {
  for (Slot& slot : g_slots)
    if (slot.controller && !SDL_GameControllerGetAttached(slot.controller)) {
      SDL_GameControllerClose(slot.controller);
      slot = Slot{};
    }
  const int count = SDL_NumJoysticks();
  for (int device = 0; device < count; ++device) {
    if (!SDL_IsGameController(device))
      continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device);
    Slot* free_slot = nullptr;
    bool held = false;
    for (Slot& slot : g_slots) {
      if (slot.controller && slot.id == id)
        held = true;
      if (!slot.controller && !free_slot)
        free_slot = &slot;
    }
    if (held)
      continue;
    if (!free_slot)
      return;
    SDL_GameController* controller = SDL_GameControllerOpen(device);
    if (!controller)
      continue;
    *free_slot = Slot{controller, id, {}};
  }
}

}  // namespace

bool read_pad(u32 user_index, PadState& state) {
  if (user_index >= MAX_PADS || !input_devices_start())
    return false;
  // With pad events off nothing else refreshes the devices.
  if (g_read_since_refresh & 1u << user_index) {
    SDL_GameControllerUpdate();
    g_read_since_refresh = 0;
  }
  g_read_since_refresh |= 1u << user_index;
  Slot& slot = g_slots[user_index];
  if (!slot.controller || !SDL_GameControllerGetAttached(slot.controller))
    assign_new_pads();
  if (!slot.controller)
    return false;

  SDL_GameController* c = slot.controller;
  PadState now = {};
  now.packet = slot.last.packet;
  for (const ButtonBit& b : BUTTON_BITS)
    if (SDL_GameControllerGetButton(c, b.button))
      now.buttons |= b.bit;
  now.left_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  now.right_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  now.thumb_lx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  now.thumb_ly = upward(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
  now.thumb_rx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
  now.thumb_ry = upward(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
  if (memcmp(&now, &slot.last, sizeof now) != 0)
    ++now.packet;
  slot.last = now;
  state = now;
  return true;
}

}  // namespace tundra
