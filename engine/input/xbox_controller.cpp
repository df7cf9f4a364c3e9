#include "engine/input/xbox_controller.h"

#include <cstdio>

#include "engine/input/input_names.h"

namespace tundra {

namespace {

constexpr u32 PAD_BUTTONS = 16;
constexpr u32 LEFT_TRIGGER = 10;
constexpr u32 RIGHT_TRIGGER = 11;
constexpr u32 D_UP = 0, D_DOWN = 1, D_LEFT = 2, D_RIGHT = 3;
constexpr i32 LEFT_DEAD_ZONE = 7849;
constexpr i32 RIGHT_DEAD_ZONE = 8689;
// Updates between two polls of a pad that is not connected.
constexpr i32 RETRY_UPDATES = 300;
constexpr u32 PADS = 4;

}  // namespace

XboxController::XboxController(u32 index, Allocator& allocator)
    : InputController(allocator),
      _state{},
      _index(index),
      _connected(true),
      _retry(i32(index) * RETRY_UPDATES / i32(PADS)) {
  _type = "xbox_controller";
  char name[32];
  snprintf(name, sizeof name, "Xbox Controller %u", index);
  _name = String(name);
  set_layout(PAD_BUTTONS, 1, 3);
  name_buttons(PAD_BUTTON_NAMES, PAD_BUTTON_COUNT);
  name_axes(PAD_AXIS_NAMES, 3);
  update();
}

f32 XboxController::stick(i16 value, i32 dead_zone) {
  if (value < 0) {
    const f32 v = f32(value + dead_zone) / f32(32768 - dead_zone);
    return v < -1.0f ? -1.0f : v > 0.0f ? 0.0f : v;
  }
  const f32 v = f32(value - dead_zone) / f32(32767 - dead_zone);
  return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

void XboxController::update_state() {
  if (!_connected) {
    if (--_retry > 0)
      return;
    _retry = RETRY_UPDATES;
  }
  _connected = read_pad(_index, _state);
  if (!_connected)
    _state = {};

  // The button word has no bits for the triggers: they are buttons of their own below.
  for (u32 i = 0; i < PAD_BUTTONS; ++i)
    if (i != LEFT_TRIGGER && i != RIGHT_TRIGGER)
      set_button(i, _state.buttons >> i & 1u ? 1.0f : 0.0f);
  // A trigger counts as pressed when it reaches the end of its travel and as released when it
  // leaves it, like a button reaching and leaving 1.
  set_button(LEFT_TRIGGER, f32(_state.left_trigger) / 255.0f);
  set_button(RIGHT_TRIGGER, f32(_state.right_trigger) / 255.0f);

  _axes[0] = {stick(_state.thumb_lx, LEFT_DEAD_ZONE), stick(_state.thumb_ly, LEFT_DEAD_ZONE), 0.0f};
  _axes[1] = {stick(_state.thumb_rx, RIGHT_DEAD_ZONE), stick(_state.thumb_ry, RIGHT_DEAD_ZONE),
              0.0f};
  _axes[2] = {_buttons[D_RIGHT] - _buttons[D_LEFT], _buttons[D_UP] - _buttons[D_DOWN], 0.0f};
}

}  // namespace tundra
