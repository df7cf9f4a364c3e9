/*
 * Replaces the platform's input state with plain fields that a test writes between updates. The
 * destructor sets the source to null instead of restoring an earlier one, so two of these must not
 * overlap in lifetime.
 */
#pragma once

#include <cstring>

#include "platform/input/input_state.h"

namespace tundra::test {

// Device state that a test sets by hand, installed as the input state source while it lives.
class FedInputState final : public InputStateSource {
public:
  FedInputState() { set_input_state_source(this); }
  ~FedInputState() { set_input_state_source(nullptr); }

  void read_key_state(u8 down[256]) override { memcpy(down, key_state, sizeof key_state); }
  const char* device_keyboard_name() override { return "Test Keyboard"; }
  u32 device_key_count() override { return key_count; }
  bool read_device_keys(u8 state[256]) override {
    // Counted before the failure check, so failed reads count too.
    ++device_key_reads;
    // A failed read leaves the caller's buffer untouched.
    if (fail)
      return false;
    memcpy(state, device_keys, sizeof device_keys);
    return true;
  }
  const char* device_mouse_name() override { return "Test Mouse"; }
  bool read_device_mouse(DeviceMouseState& state) override {
    if (fail)
      return false;
    state = mouse;
    return true;
  }

  u8 key_state[256] = {};
  u8 device_keys[256] = {};
  u32 key_count = 238;
  DeviceMouseState mouse = {};
  bool fail = false;
  u32 device_key_reads = 0;
};

}  // namespace tundra::test
