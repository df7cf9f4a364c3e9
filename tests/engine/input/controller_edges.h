#pragma once

#include <string>

#include "engine/input/input_controller.h"

namespace tundra::test {

// The pressed and released bits of a controller's last update, as "+name" and "-name" in button
// order.
inline std::string edges(const InputController& c) {
  std::string out;
  for (u32 i = 0; i < c.num_buttons(); ++i) {
    if (c.pressed(i))
      out += " +" + std::string(c.button_name(i).c_str());
    if (c.released(i))
      out += " -" + std::string(c.button_name(i).c_str());
  }
  return out.empty() ? out : out.substr(1);
}

}  // namespace tundra::test
