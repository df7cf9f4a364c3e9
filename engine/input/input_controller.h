#pragma once

#include "foundation/collection/hash_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

// One row of a name table: the button with this index has this name.
struct InputName {
  u16 index;
  const char* name;
};

// A button going down (pressed) or up, as a window-fed device queues it until its update.
struct ButtonEvent {
  u32 button;
  bool pressed;
};

// An input device: a fixed set of named buttons, each with a float value (0 or 1; a pad's
// triggers anywhere from 0 to 1), a fixed set of named axes, each a Vector3, and two bit sets
// saying which buttons reached 1 and which left 1 during the last update (bit i of word i / 32 is
// button i). Every container lives on the allocator given at construction. Main thread only.
class InputController {
public:
  explicit InputController(Allocator& allocator);
  virtual ~InputController();
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // Clears both bit sets, then reads the device (update_state). Allocates nothing.
  void update();

  // Sets a button's value; reaching exactly 1 sets its pressed bit, leaving exactly 1 its
  // released bit.
  void set_button(u32 index, f32 value);
  void set_button_name(i32 index, const String& name);
  void set_axis_name(i32 index, const String& name);

  // What scripts read.
  const String& type() const { return _type; }
  const String& name() const { return _name; }
  u32 num_buttons() const { return _buttons.size(); }
  f32 button(u32 index) const;
  bool pressed(u32 index) const;
  bool released(u32 index) const;
  bool any_pressed() const;
  bool any_released() const;
  u32 num_axes() const { return _axes.size(); }
  const Vector3& axis(u32 index) const;
  const String& button_name(u32 index) const;
  const String& axis_name(u32 index) const;
  bool has_button(const String& s) const { return _button_index.has(s); }
  // The index of a button by name, which must exist ("has_button(s)").
  i32 button_index(const String& s) const;
  bool has_axis(const String& s) const { return _axis_index.has(s); }
  // The index of an axis by name, which must exist ("has_axis(s)").
  i32 axis_index(const String& s) const;

protected:
  // Reads the device into the buttons and axes.
  virtual void update_state() = 0;

  // Sizes the buttons with their (empty) names, the bit sets and the axes with their names.
  void set_layout(u32 buttons, u32 bit_words, u32 axes);
  // Names buttons from a table; rows at or past the button count are left out.
  void name_buttons(const InputName* rows, u32 count);
  void name_axes(const char* const* names, u32 count);
  static void set_bit(Vector<u32>& bits, u32 index) { bits[index / 32] |= 1u << (index % 32); }
  // Applies queued events in order: the button goes to 1 or 0 and its pressed or released bit is
  // set whatever its value was. Empties the queue (keeping its storage).
  void apply_events(Vector<ButtonEvent>& events);

  String _type;
  String _name;
  Vector<f32> _buttons;
  Vector<String> _button_names;
  HashMap<String, i32> _button_index;
  Vector<u32> _pressed;
  Vector<u32> _released;
  Vector<Vector3> _axes;
  Vector<String> _axis_names;
  HashMap<String, i32> _axis_index;
};

}  // namespace tundra
