/*
 * Holds the state of an input device and turns value changes into pressed and released bits that
 * last for one update. A derived device first sizes everything with set_layout, then names its
 * buttons and axes, and from then on fills in values whenever update calls its update_state. It
 * does so through set_button, which compares values, or apply_events, which replays a queue.
 * Readers query the result between updates.
 */
#include "engine/input/input_controller.h"

namespace tundra {

InputController::InputController(Allocator& allocator)
    : _type(allocator),
      _name(allocator),
      _buttons(allocator),
      _button_names(allocator),
      _button_index(allocator),
      _pressed(allocator),
      _released(allocator),
      _axes(allocator),
      _axis_names(allocator),
      _axis_index(allocator) {}

InputController::~InputController() = default;

void InputController::update() {
  // Cleared before the device is read; otherwise a bit from an earlier update would still show as
  // a new press.
  for (u32& word : _pressed)
    word = 0;
  for (u32& word : _released)
    word = 0;
  update_state();
}

void InputController::set_button(u32 index, f32 value) {
  // The old value is needed for the comparison, so it is read before the store. A trigger going
  // from 0.4 to 1.0 counts as pressed, from 1.0 to 0.9 as released, and from 0.4 to 0.7 as
  // neither.
  const f32 old = _buttons[index];
  _buttons[index] = value;
  if (value == 1.0f && old != 1.0f)
    set_bit(_pressed, index);
  if (value != 1.0f && old == 1.0f)
    set_bit(_released, index);
}

void InputController::set_button_name(i32 index, const String& name) {
  _button_names[u32(index)] = name;
  // If two buttons get the same name, the later one is found by it.
  _button_index[name] = index;
}

void InputController::set_axis_name(i32 index, const String& name) {
  _axis_names[u32(index)] = name;
  _axis_index[name] = index;
}

f32 InputController::button(u32 index) const {
  XASSERT(index < _buttons.size());
  return _buttons[index];
}

bool InputController::pressed(u32 index) const {
  XASSERT(index < _buttons.size());
  // Button 37 is bit 5 of word 1.
  return (_pressed[index / 32] >> (index % 32) & 1u) != 0;
}

bool InputController::released(u32 index) const {
  XASSERT(index < _buttons.size());
  return (_released[index / 32] >> (index % 32) & 1u) != 0;
}

bool InputController::any_pressed() const {
  u32 any = 0;
  for (u32 word : _pressed)
    any |= word;
  return any != 0;
}

bool InputController::any_released() const {
  u32 any = 0;
  for (u32 word : _released)
    any |= word;
  return any != 0;
}

const Vector3& InputController::axis(u32 index) const {
  XASSERT(index < _axes.size());
  return _axes[index];
}

const String& InputController::button_name(u32 index) const {
  XASSERT(index < _button_names.size());
  return _button_names[index];
}

const String& InputController::axis_name(u32 index) const {
  XASSERT(index < _axis_names.size());
  return _axis_names[index];
}

i32 InputController::button_index(const String& s) const {
  XASSERT(has_button(s));
  return _button_index.get(s);
}

i32 InputController::axis_index(const String& s) const {
  XASSERT(has_axis(s));
  return _axis_index.get(s);
}

void InputController::apply_events(Vector<ButtonEvent>& events) {
  for (const ButtonEvent& e : events) {
    _buttons[e.button] = e.pressed ? 1.0f : 0.0f;
    // A press and release queued within one update leave the value at 0 but set both bits, so a
    // quick tap is still seen.
    set_bit(e.pressed ? _pressed : _released, e.button);
  }
  events.clear();
}

// bit_words must cover the buttons at 32 to a word: 33 buttons need 2. This runs before naming,
// since name_buttons compares against the size set here.
void InputController::set_layout(u32 buttons, u32 bit_words, u32 axes) {
  _buttons.resize(buttons);
  _button_names.resize(buttons);
  _pressed.resize(bit_words);
  _released.resize(bit_words);
  _axes.resize(axes);
  _axis_names.resize(axes);
}

void InputController::name_buttons(const InputName* rows, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (rows[i].index < _buttons.size())
      set_button_name(rows[i].index, String(rows[i].name));
}

// A name's position is its axis index, so count must not exceed the axes given to set_layout.
void InputController::name_axes(const char* const* names, u32 count) {
  for (u32 i = 0; i < count; ++i)
    set_axis_name(i32(i), String(names[i]));
}

}  // namespace tundra
