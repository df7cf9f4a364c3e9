#pragma once

#include "engine/input/input_controller.h"
#include "platform/input/pad.h"

namespace tundra {

// One of the four pads, by user index: 16 buttons in the bit order of the pad's button word (the
// triggers, buttons 10 and 11, hold their analog value from 0 to 1) and the axes "left" and
// "right" (the sticks, after their dead zones, -1 to 1 with y upward) and "dpad". A pad that is not
// connected is polled again every 300 updates; the four pads' first retries are spread over those
// 300 updates. Polled once while it is created. Type "xbox_controller", name
// "Xbox Controller <index>".
class XboxController : public InputController {
public:
  XboxController(u32 index, Allocator& allocator);

  u32 index() const { return _index; }
  bool connected() const { return _connected; }

  // A stick component with its dead zone taken out: 0 within it, then linear to -1 and 1 at the
  // ends of the range.
  static f32 stick(i16 value, i32 dead_zone);

protected:
  void update_state() override;

private:
  PadState _state;
  u32 _index;
  bool _connected;
  i32 _retry;
};

}  // namespace tundra
