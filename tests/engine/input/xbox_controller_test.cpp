// The pads, driven through SDL's virtual joysticks.
#include "engine/input/xbox_controller.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/input/input_state.h"
#include "tests/engine/input/controller_edges.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A game controller that exists only for the test: SDL gives it the standard controller layout,
// joystick button and axis numbers being SDL's controller button and axis numbers.
class VirtualPad {
public:
  // The expectations here are non-fatal because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  VirtualPad() {
    // With no hats (the last argument), the dpad reaches SDL as four ordinary buttons.
    const int device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER,
                                                 SDL_CONTROLLER_AXIS_MAX,
                                                 SDL_CONTROLLER_BUTTON_MAX, 0);
    EXPECT_GE(device, 0) << SDL_GetError();
    _joystick = SDL_JoystickOpen(device);
    EXPECT_NE(_joystick, nullptr) << SDL_GetError();
  }
  ~VirtualPad() { unplug(); }

  // SDL holds a virtual value back until its next joystick update, so a test must update the pad
  // before it looks for the change.
  void button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(_joystick, b, down ? 1 : 0);
  }
  void axis(SDL_GameControllerAxis a, i16 value) { SDL_JoystickSetVirtualAxis(_joystick, a, value); }
  // A trigger from 0 (at rest) to 32767: the device's axis runs over the whole range.
  void trigger(SDL_GameControllerAxis a, i32 value) {
    // Maps 0 to -32768, 16500 to 232 and 32767 to 32766, so full travel stays one below the axis
    // maximum and never overflows the i16.
    SDL_JoystickSetVirtualAxis(_joystick, a, i16(value * 2 - 32768));
  }

  // Does nothing the second time, since the handle is null by then.
  void unplug() {
    if (!_joystick)
      return;
    // The instance id stays with the device, while device indices shift as others come and go. It
    // has to be read while the handle is still open.
    const SDL_JoystickID id = SDL_JoystickInstanceID(_joystick);
    for (int device = 0; device < SDL_NumJoysticks(); ++device)
      if (SDL_JoystickGetDeviceInstanceID(device) == id)
        SDL_JoystickDetachVirtual(device);
    SDL_JoystickClose(_joystick);
    _joystick = nullptr;
  }

private:
  SDL_Joystick* _joystick = nullptr;
};

using test::edges;

// Owns the pads a test makes, so that they go before the base fixture is torn down.
class XboxControllerTest : public test::TracedTest {
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without the input
  // devices.
  void SetUp() override { ASSERT_TRUE(input_devices_start()) << SDL_GetError(); }
  // Pads no test holds any more are found unplugged at their next poll.
  void TearDown() override {
    // As members the pads would otherwise live until the fixture object is destroyed, which gtest
    // does only after TearDown.
    pads.clear();
    test::TracedTest::TearDown();
  }
  // The reference stays good when more pads are made: the vector may move its pointers, but not
  // the pads they own.
  XboxController& make(u32 index) {
    pads.push_back(std::make_unique<XboxController>(index, allocator));
    return *pads.back();
  }
  std::vector<std::unique_ptr<XboxController>> pads;
};

TEST_F(XboxControllerTest, StickDeadZonesAndLimits) {
  struct Case {
    i16 value;
    i32 dead_zone;
    f32 expected;
  };
  // The travel left outside the dead zone is scaled to 1, separately for each sign: 32767 - 7849 =
  // 24918 upward, 32768 - 7849 = 24919 downward. So 20228 with dead zone 8689 gives (20228 - 8689)
  // / (32767 - 8689) = 11539 / 24078. A value exactly on the edge still gives 0.
  const Case cases[] = {
      {0, 7849, 0.0f},          {7849, 7849, 0.0f},       {-7849, 7849, 0.0f},
      {7850, 7849, 1.0f / 24918.0f}, {-7850, 7849, -1.0f / 24919.0f},
      {32767, 7849, 1.0f},      {-32768, 7849, -1.0f},    {8689, 8689, 0.0f},
      {32767, 8689, 1.0f},      {-32768, 8689, -1.0f},    {20228, 8689, 11539.0f / 24078.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(XboxController::stick(c.value, c.dead_zone), c.expected) << c.value;
}

TEST_F(XboxControllerTest, NamesAndLayout) {
  // No device is attached: names and layout must not depend on a connection.
  XboxController& pad = make(2);
  EXPECT_STREQ(pad.type().c_str(), "xbox_controller");
  EXPECT_STREQ(pad.name().c_str(), "Xbox Controller 2");
  EXPECT_EQ(pad.num_buttons(), 16u);
  EXPECT_EQ(pad.num_axes(), 3u);
  const char* buttons[] = {"d_up",          "d_down",        "d_left",      "d_right",
                           "start",         "back",          "left_thumb",  "right_thumb",
                           "left_shoulder", "right_shoulder", "left_trigger", "right_trigger",
                           "a",             "b",             "x",           "y"};
  // The position in the array is the expected index, so its order matters. The triggers count as
  // buttons, 10 and 11.
  for (u32 i = 0; i < 16; ++i)
    EXPECT_EQ(pad.button_index(buttons[i]), i32(i));
  EXPECT_EQ(pad.axis_index("left"), 0);
  EXPECT_EQ(pad.axis_index("right"), 1);
  EXPECT_EQ(pad.axis_index("dpad"), 2);
}

TEST_F(XboxControllerTest, ButtonsSticksTriggersAndDpadOfAConnectedPad) {
  // Attached before the pad is made, because a pad looks for its device while it is being made.
  VirtualPad device;
  XboxController& pad = make(0);
  ASSERT_TRUE(pad.connected());

  struct ButtonCase {
    SDL_GameControllerButton sdl;
    const char* name;
  };
  const ButtonCase buttons[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_UP, "d_up"},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, "d_down"},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, "d_left"},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, "d_right"},
      {SDL_CONTROLLER_BUTTON_START, "start"},
      {SDL_CONTROLLER_BUTTON_BACK, "back"},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, "left_thumb"},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, "right_thumb"},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, "left_shoulder"},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, "right_shoulder"},
      {SDL_CONTROLLER_BUTTON_A, "a"},
      {SDL_CONTROLLER_BUTTON_B, "b"},
      {SDL_CONTROLLER_BUTTON_X, "x"},
      {SDL_CONTROLLER_BUTTON_Y, "y"},
      {SDL_CONTROLLER_BUTTON_GUIDE, ""},  // not part of the pad's state
  };
  // Press and release are checked in separate updates, and comparing the whole string also shows
  // that no other button changed.
  for (const ButtonCase& b : buttons) {
    device.button(b.sdl, true);
    pad.update();
    EXPECT_EQ(edges(pad), *b.name ? std::string("+") + b.name : "") << b.name;
    device.button(b.sdl, false);
    pad.update();
    EXPECT_EQ(edges(pad), *b.name ? std::string("-") + b.name : "") << b.name;
  }

  // Sticks: y grows upward on the pad, downward in SDL.
  struct AxisCase {
    i16 left_x, left_y, right_x, right_y;
    Vector3 left, right;
  };
  // The last row sits on the edge of the dead zones. Left y is -7850 and still expects 0, which
  // fits a flip of -1 - y = 7849; plain negation would give 7850, just outside.
  const AxisCase axes[] = {
      {0, 0, 0, 0, {0, 0, 0}, {0, 0, 0}},
      {32767, -32768, -32768, 32767, {1, 1, 0}, {-1, -1, 0}},
      {-32768, 32767, 32767, -32768, {-1, -1, 0}, {1, 1, 0}},
      {7849, -7850, 8689, 100, {0, 0, 0}, {0, 0, 0}},
  };
  for (const AxisCase& a : axes) {
    device.axis(SDL_CONTROLLER_AXIS_LEFTX, a.left_x);
    device.axis(SDL_CONTROLLER_AXIS_LEFTY, a.left_y);
    device.axis(SDL_CONTROLLER_AXIS_RIGHTX, a.right_x);
    device.axis(SDL_CONTROLLER_AXIS_RIGHTY, a.right_y);
    pad.update();
    EXPECT_EQ(pad.axis(0).x, a.left.x);
    EXPECT_EQ(pad.axis(0).y, a.left.y) << a.left_y;
    EXPECT_EQ(pad.axis(1).x, a.right.x);
    EXPECT_EQ(pad.axis(1).y, a.right.y) << a.right_y;
  }

  // Triggers: the value from 0 to 1; pressed on reaching the end of travel, released on leaving it.
  struct TriggerCase {
    i32 sdl;
    f32 value;
    const char* edges;
  };
  // The rows run in order on one device, so each edge depends on the row before: the second 32767
  // is a held trigger and gives none. Values are steps out of 255: 16500 / 128 rounds down to 128,
  // 31000 / 128 to 242.
  const TriggerCase triggers[] = {
      {0, 0.0f, ""},
      {16500, 128.0f / 255.0f, ""},
      {32767, 1.0f, "+left_trigger"},
      {32767, 1.0f, ""},
      {31000, 242.0f / 255.0f, "-left_trigger"},
      {32767, 1.0f, "+left_trigger"},
      {0, 0.0f, "-left_trigger"},
  };
  for (const TriggerCase& t : triggers) {
    device.trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, t.sdl);
    pad.update();
    EXPECT_FLOAT_EQ(pad.button(10), t.value) << t.sdl;
    EXPECT_EQ(edges(pad), t.edges) << t.sdl;
  }
  // The last row left the left trigger at rest, so only the right one may show an edge.
  device.trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  pad.update();
  EXPECT_EQ(edges(pad), "+right_trigger");

  // The dpad axis: right - left, up - down.
  device.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  device.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  pad.update();
  EXPECT_EQ(pad.axis(2).x, -1.0f);
  EXPECT_EQ(pad.axis(2).y, 1.0f);
  // Opposite directions held together cancel, 1 - 1 = 0 on both axes.
  device.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  device.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  pad.update();
  EXPECT_EQ(pad.axis(2).x, 0.0f);
  EXPECT_EQ(pad.axis(2).y, 0.0f);
}

TEST_F(XboxControllerTest, UnpluggedPadLetsGoAndIsPolledEvery300Updates) {
  // Pads take the lowest free index: the first device is pad 0, the second pad 1.
  VirtualPad first;
  // Held by pointer so that the test can unplug it midway.
  auto device = std::make_unique<VirtualPad>();
  XboxController& pad = make(1);
  ASSERT_TRUE(pad.connected());
  device->button(SDL_CONTROLLER_BUTTON_A, true);
  device->axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  pad.update();
  EXPECT_EQ(edges(pad), "+a");

  device.reset();
  // One update both notices the loss and releases what was held: A gets its release edge and the
  // stick, last at full right, reads 0.
  pad.update();
  EXPECT_FALSE(pad.connected());
  EXPECT_EQ(edges(pad), "-a");
  EXPECT_EQ(pad.axis(0).x, 0.0f);

  // Plugged in again at once, the pad is seen at its next poll: its countdown started at 75 when
  // it was made and was not touched while it was connected.
  device = std::make_unique<VirtualPad>();
  int seen_at = 0;
  // The limit of 400 lies above the longest wait expected, 300, so a pad that is never found
  // leaves seen_at at 0 and fails instead of looping forever.
  for (int update = 1; update <= 400 && !seen_at; ++update) {
    pad.update();
    if (pad.connected())
      seen_at = update;
  }
  EXPECT_EQ(seen_at, 75);

  device.reset();
  pad.update();
  // A pad still counted as connected would make the next loop stop at update 1.
  ASSERT_FALSE(pad.connected());
  device = std::make_unique<VirtualPad>();
  seen_at = 0;
  for (int update = 1; update <= 400 && !seen_at; ++update) {
    pad.update();
    if (pad.connected())
      seen_at = update;
  }
  // The shorter first wait of 75 does not come back: after a poll the full 300 updates apply.
  EXPECT_EQ(seen_at, 300);
}

TEST_F(XboxControllerTest, FourPadsWithoutDevicesSpreadTheirRetries) {
  for (u32 i = 0; i < 4; ++i)
    EXPECT_FALSE(make(i).connected());  // each polled once while it was made
  // Attached only after the pads' first poll has failed, so each pad finds its device at its first
  // retry.
  VirtualPad devices[4];
  int seen_at[4] = {};
  for (int update = 1; update <= 600; ++update)
    for (u32 i = 0; i < 4; ++i) {
      pads[i]->update();
      // Keeps the first sighting only, as the pads stay connected in later rounds.
      if (pads[i]->connected() && !seen_at[i])
        seen_at[i] = update;
    }
  // First retries lie 75 updates apart by index: 75, 150 and 225 for pads 1 to 3. Pad 0 has no
  // wait and polls at the first update.
  EXPECT_EQ(seen_at[0], 1);
  EXPECT_EQ(seen_at[1], 75);
  EXPECT_EQ(seen_at[2], 150);
  EXPECT_EQ(seen_at[3], 225);
}

}  // namespace
}  // namespace tundra
