/*
 * Drives the keyboard and mouse controllers directly and checks their button names, held values,
 * axes and pressed and released edges. The window-fed kinds are given events that take effect at
 * the next update, while the polled and device kinds read a FedInputState during update. Edges
 * describe one update only, so the tests follow a pattern of feeding, updating and then reading. A
 * FedInputState is declared before the controllers that read it, so it is installed first and
 * outlives them.
 */
#include "engine/input/input_controller.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/input/win32_keyboard.h"
#include "engine/input/win32_mouse.h"
#include "tests/engine/input/fed_input_state.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// The pressed and released bits of the last update, as "+i" and "-i" in button order.
std::string index_edges(const InputController& c) {
  std::string out;
  for (u32 i = 0; i < c.num_buttons(); ++i) {
    if (c.pressed(i))
      out += " +" + std::to_string(i);
    if (c.released(i))
      out += " -" + std::to_string(i);
  }
  // Each entry starts with a space, so the first one is dropped; the empty case is kept apart
  // because substr(1) of an empty string throws.
  return out.empty() ? out : out.substr(1);
}

// Exact comparison is enough here, as the values used are small whole numbers and a half, which
// floats hold exactly.
bool operator==(const Vector3& a, const Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

using InputControllerTest = test::TracedTest;

TEST_F(InputControllerTest, SetButtonMarksReachingAndLeavingExactlyOne) {
  struct Case {
    f32 before, after;
    const char* edges;
  };
  // Only 1.0 counts as down: going from 1 to 0.99 is a release, while going from 0 to 0.99 marks
  // nothing.
  const Case cases[] = {
      {0.0f, 1.0f, "+3"},  {1.0f, 1.0f, ""},   {1.0f, 0.0f, "-3"},    {0.5f, 1.0f, "+3"},
      {1.0f, 0.99f, "-3"}, {0.0f, 0.99f, ""}, {0.99f, 0.5f, ""},
  };
  Win32WndProcKeyboard keyboard(allocator);
  for (const Case& c : cases) {
    keyboard.set_button(3, c.before);
    // This update clears the edge that setting the starting value may have made, so only the
    // second set_button shows.
    keyboard.update();
    keyboard.set_button(3, c.after);
    EXPECT_EQ(index_edges(keyboard), c.edges) << c.before << " -> " << c.after;
    EXPECT_EQ(keyboard.button(3), c.after);
  }
}

TEST_F(InputControllerTest, KeyboardsAreNamedByTheirTables) {
  test::FedInputState state;
  Win32WndProcKeyboard window_fed(allocator);
  Win32KeystateKeyboard polled(allocator);
  Win32DirectXKeyboard device(allocator);

  // The two kinds share no type in the list without the casts, which the initializer list needs to
  // deduce its element.
  for (InputController* c : {(InputController*)&window_fed, (InputController*)&polled}) {
    EXPECT_STREQ(c->type().c_str(), "win32_keyboard");
    EXPECT_STREQ(c->name().c_str(), "win32_keyboard");
    EXPECT_EQ(c->num_buttons(), 256u);
    EXPECT_EQ(c->num_axes(), 0u);
    EXPECT_STREQ(c->button_name(65).c_str(), "a");
    EXPECT_EQ(c->button_index("a"), 65);
    EXPECT_STREQ(c->button_name(0).c_str(), "");
    EXPECT_STREQ(c->button_name(222).c_str(), "oem_7 (\" ')");
    EXPECT_STREQ(c->button_name(223).c_str(), "oem_8 (\xA7 !)");
    EXPECT_STREQ(c->button_name(145).c_str(), "scrol lock");
    EXPECT_FALSE(c->has_button("ctrl"));
    // An unknown name is fatal to button_index, so a caller unsure of a name has to ask has_button
    // first.
    EXPECT_FATAL(c->button_index("ctrl"), "Assertion failed: has_button(s)\n");
  }
  EXPECT_STREQ(window_fed.button_name(37).c_str(), "left");
  // The polled keyboard shares its type and name with the window-fed one but not its whole name
  // table: index 37 is "arrow left" here and "left" there. A lookup by name therefore depends on
  // the kind of keyboard.
  EXPECT_STREQ(polled.button_name(37).c_str(), "arrow left");
  EXPECT_STREQ(polled.button_name(40).c_str(), "arrow down");
  EXPECT_FALSE(polled.has_button("left"));
  EXPECT_EQ(polled.button_index("arrow up"), 38);

  EXPECT_STREQ(device.type().c_str(), "win32_keyboard");
  EXPECT_STREQ(device.name().c_str(), "Test Keyboard");
  EXPECT_EQ(device.num_buttons(), 238u);
  // The device keyboard numbers its keys differently from the other two, so an index must not be
  // carried from one kind to another.
  EXPECT_STREQ(device.button_name(43).c_str(), "\\");
  EXPECT_STREQ(device.button_name(237).c_str(), "media select");
  EXPECT_EQ(device.button_index("left ctrl"), 29);
}

TEST_F(InputControllerTest, DeviceKeyboardSizedByTheDevice) {
  test::FedInputState state;
  // Set before the keyboard is built, which then has buttons 0 to 39 and leaves out names from
  // later codes.
  state.key_count = 40;
  Win32DirectXKeyboard device(allocator);
  EXPECT_EQ(device.num_buttons(), 40u);
  EXPECT_STREQ(device.button_name(39).c_str(), ";");
  EXPECT_FALSE(device.has_button("'"));  // code 40 is past the count
  EXPECT_FALSE(device.any_pressed());
}

TEST_F(InputControllerTest, WindowFedKeyboardHeldKeyShowsOneEdgeEachWay) {
  Win32WndProcKeyboard keyboard(allocator);
  keyboard.on_key_down(65, 1, true, false, false);
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "+65");
  EXPECT_EQ(keyboard.button(65), 1.0f);
  for (int frame = 0; frame < 3; ++frame) {
    // The key is already down, so a repeat must neither mark a new press nor disturb the held
    // value.
    keyboard.on_key_down(65, 1, true, false, true);  // auto-repeat
    keyboard.update();
    EXPECT_EQ(index_edges(keyboard), "");
    EXPECT_EQ(keyboard.button(65), 1.0f);
  }
  keyboard.on_key_up(65, true);
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "-65");
  EXPECT_EQ(keyboard.button(65), 0.0f);
  EXPECT_TRUE(keyboard.any_released());
  EXPECT_FALSE(keyboard.any_pressed());

  // Pressed and released between two updates: both bits, and the key ends up.
  keyboard.on_key_down(32, 1, true, false, false);
  keyboard.on_key_up(32, true);
  // The keyboard has 256 buttons; an index beyond them is dropped and leaves no edge in the result
  // below.
  keyboard.on_key_up(999, true);  // no such key
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "+32 -32");
  EXPECT_EQ(keyboard.button(32), 0.0f);
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "");
}

TEST_F(InputControllerTest, PolledKeyboardSeesOnlyWhatIsDownAtTheUpdate) {
  test::FedInputState state;
  Win32KeystateKeyboard keyboard(allocator);
  state.key_state[160] = 1;
  // Indices 16 and 160 are separate buttons to the polled keyboard, so each gives its own edge.
  state.key_state[16] = 1;
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "+16 +160");
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "");
  EXPECT_EQ(keyboard.button(160), 1.0f);
  // A key that went down and up again since the last update was never seen.
  state.key_state[160] = 0;
  // Cleared together with 160 before the update, which compares with the previous reading and so
  // marks two releases.
  state.key_state[16] = 0;
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "-16 -160");
}

TEST_F(InputControllerTest, DeviceKeyboardReadsBitSevenAndKeepsItsStateWhenAReadFails) {
  test::FedInputState state;
  Win32DirectXKeyboard keyboard(allocator);
  state.device_keys[30] = 0x80;
  state.device_keys[31] = 0x7F;  // bit 7 clear: up
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "+30");
  state.fail = true;
  // The key is let go while reads fail. The keyboard goes on reporting it held, and the release
  // shows only at the first read that succeeds.
  state.device_keys[30] = 0;
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "");
  EXPECT_EQ(keyboard.button(30), 1.0f);
  state.fail = false;
  keyboard.update();
  EXPECT_EQ(index_edges(keyboard), "-30");
}

TEST_F(InputControllerTest, WindowFedMouseButtonsWheelAndMotion) {
  Win32WndProcMouse mouse(allocator);
  EXPECT_STREQ(mouse.type().c_str(), "win32_mouse");
  EXPECT_STREQ(mouse.name().c_str(), "win32_mouse");
  EXPECT_EQ(mouse.num_buttons(), 14u);
  EXPECT_EQ(mouse.axis_index("wheel"), 1);
  EXPECT_EQ(mouse.button_index("extra_2_double"), 9);

  struct Case {
    Vector3 step;
    const char* edges;
  };
  // Each wheel direction has a button: 10 and 11 for y up and down, 12 and 13 for x below and
  // above zero. A step with both parts marks only the x button, so {-0.5, -1, 0} gives 12 and not
  // 11.
  const Case cases[] = {
      {{0, 1, 0}, "+10 -10"},  {{0, -1, 0}, "+11 -11"}, {{-1, 0, 0}, "+12 -12"},
      {{1, 0, 0}, "+13 -13"},  {{1, 1, 0}, "+13 -13"},  {{-0.5f, -1, 0}, "+12 -12"},
      {{0, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    mouse.on_wheel(c.step);
    mouse.update();
    EXPECT_EQ(index_edges(mouse), c.edges);
    EXPECT_TRUE(mouse.axis(1) == c.step);
    // A wheel step is a press and release within one update, so its button already reads as up.
    for (u32 b = 10; b < 14; ++b)
      EXPECT_EQ(mouse.button(b), 0.0f);
  }
  mouse.update();
  EXPECT_TRUE(mouse.axis(1) == (Vector3{0, 0, 0}));

  // Steps between two updates add up: 3 + 1 and -2 + 1 give the motion {4, -1, 0}. The two wheel
  // notches sum to 2 on the axis but mark one pair of edges.
  mouse.on_raw_move({3, -2, 0});
  mouse.on_raw_move({1, 1, 0});
  mouse.on_wheel({0, 1, 0});
  mouse.on_wheel({0, 1, 0});
  mouse.on_button_down(0);
  mouse.on_button_down(5);
  mouse.on_button_up(5);
  mouse.on_button_down(14);  // no such button
  mouse.update();
  EXPECT_TRUE(mouse.axis(0) == (Vector3{4, -1, 0}));
  EXPECT_TRUE(mouse.axis(1) == (Vector3{0, 2, 0}));
  EXPECT_EQ(index_edges(mouse), "+0 +5 -5 +10 -10");
  EXPECT_EQ(mouse.button(0), 1.0f);
  mouse.update();
  EXPECT_TRUE(mouse.axis(0) == (Vector3{0, 0, 0}));
  // Button 0 is still held, which makes no edge, while the motion is back to zero.
  EXPECT_EQ(index_edges(mouse), "");
}

TEST_F(InputControllerTest, DeviceMouseReadsItsStateAndLetsGoWhenAReadFails) {
  test::FedInputState state;
  Win32DirectXMouse mouse(allocator);
  EXPECT_STREQ(mouse.type().c_str(), "");
  EXPECT_STREQ(mouse.name().c_str(), "Test Mouse");
  // Eight device buttons come first, then 8 and 9 for the wheel's two directions. The wheel has no
  // axis of its own here.
  EXPECT_EQ(mouse.num_buttons(), 10u);
  EXPECT_EQ(mouse.num_axes(), 1u);
  EXPECT_EQ(mouse.button_index("extra_5"), 7);

  // Buttons 0 and 7 have bit 7 set and the positive z presses button 8; z does not appear in the
  // motion axis.
  state.mouse = {5, -7, 120, {0x80, 0, 0, 0, 0, 0, 0, 0x80}};
  mouse.update();
  EXPECT_TRUE(mouse.axis(0) == (Vector3{5, -7, 0}));
  EXPECT_EQ(index_edges(mouse), "+0 +7 +8");
  // The wheel buttons follow the sign of z at each update, so turning from 120 to -240 releases 8
  // and presses 9. Unlike the window-fed mouse, no release comes in the same update as the press.
  state.mouse.z = -240;
  mouse.update();
  EXPECT_EQ(index_edges(mouse), "-8 +9");

  // The fed state still has buttons 0 and 7 down, yet a failed read lets go of everything and
  // zeroes the motion. The device keyboard does the opposite and keeps its last state.
  state.fail = true;
  mouse.update();
  EXPECT_EQ(index_edges(mouse), "-0 -7 -9");
  EXPECT_TRUE(mouse.axis(0) == (Vector3{0, 0, 0}));
}

}  // namespace
}  // namespace tundra
