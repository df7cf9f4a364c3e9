/*
 * Checks how the input manager picks its keyboard and mouse from settings, passes window events on
 * to them and updates them once a frame. The first tests call the manager's event methods
 * directly, with a FedInputState standing behind the polled and device kinds. The last fixture
 * puts a real window in front, so that SDL events travel through the window's pump and its
 * listeners into the manager before its update turns them into edges. Settings live in a blob
 * owned by the fixture, which has to outlast the manager built from them.
 */
#include "engine/input/input_manager.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "engine/input/input_controller.h"
#include "foundation/config/const_config.h"
#include "foundation/config/simplified_json.h"
#include "foundation/window/window.h"
#include "tests/engine/input/fed_input_state.h"
#include "tests/foundation/window/window_events.h"
#include "tests/engine/input/controller_edges.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Initialising this variable registers the environment before main runs, as GoogleTest needs it
// before the tests start. GoogleTest then owns and deletes the object.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenEnvironment);

using test::edges;

class InputManagerTest : public test::TracedTest {
protected:
  // The blob goes back to the allocator before the base class's own TearDown runs.
  void TearDown() override {
    if (_blob)
      allocator.deallocate(_blob);
    test::TracedTest::TearDown();
  }

  // The "input" object of a settings text.
  ConstConfigValue settings(const char* text) {
    // The parsed tree is only a local step: make_const_config packs it into one block, from which
    // the result is made.
    DynamicConfigValue root(allocator);
    parse_simplified_json(text, text + strlen(text), root);
    u32 size = 0;
    // One blob is kept at a time, so a second call ends the life of what the first returned. The
    // loops below obey this by destroying each manager before they ask for the next settings.
    if (_blob)
      allocator.deallocate(_blob);
    _blob = make_const_config(root, size, allocator);
    return ConstConfigValue(_blob)["input"];
  }

  // As a member it is installed before a test builds its manager and stays until the fixture is
  // destroyed, after TearDown.
  test::FedInputState state;
  void* _blob = nullptr;
};

TEST_F(InputManagerTest, WithoutSettingsAWindowFedKeyboardAndMouseAndFourPads) {
  // An empty text has no "input" entry, and the manager must take the resulting value as a request
  // for its defaults.
  InputManager input(settings(""));
  EXPECT_STREQ(input.name(), "input");
  const Vector<InputController*>& all = input.controllers();
  // The list's order is checked as well: keyboard, mouse, then pads 0 to 3.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], input.keyboard());
  EXPECT_EQ(all[1], input.mouse());
  for (u32 i = 0; i < 4; ++i) {
    EXPECT_EQ(all[2 + i], input.pad(i));
    EXPECT_EQ(std::string(input.pad(i)->name().c_str()), "Xbox Controller " + std::to_string(i));
  }
  EXPECT_STREQ(input.keyboard()->name().c_str(), "win32_keyboard");
  EXPECT_STREQ(input.mouse()->name().c_str(), "win32_mouse");

  input.on_key_down(65, 1, true, false, false);
  input.on_button_down(1);
  input.on_wheel({0, -1, 0});
  input.on_raw_move({2, 3, 0});
  input.update();
  EXPECT_EQ(edges(*input.keyboard()), "+a");
  // Edges come in button order, so "right" at 1 precedes the wheel at 11, and a wheel step is
  // pressed and released in one update.
  EXPECT_EQ(edges(*input.mouse()), "+right +wheel_down -wheel_down");
  EXPECT_EQ(input.mouse()->axis(0).x, 2.0f);
  input.on_key_up(65, true);
  input.on_button_up(1);
  input.update();
  EXPECT_EQ(edges(*input.keyboard()), "-a");
  EXPECT_EQ(edges(*input.mouse()), "-right");
}

TEST_F(InputManagerTest, SettingsChooseTheKinds) {
  struct Case {
    const char* text;
    const char* keyboard_name;
    const char* mouse_type;
    bool keyboard_takes_window_events;
    bool mouse_takes_window_events;
  };
  // Only a string chooses a kind. An "input" that is the number 3, or entries holding a number or
  // a boolean, give the same defaults as an empty object.
  const Case cases[] = {
      {"input = {}", "win32_keyboard", "win32_mouse", true, true},
      {"input = 3", "win32_keyboard", "win32_mouse", true, true},
      {"input = { win32_keyboard = 5 win32_mouse = true }", "win32_keyboard", "win32_mouse", true,
       true},
      {"input = { win32_keyboard = \"directx\" win32_mouse = \"windows\" }", "Test Keyboard",
       "win32_mouse", false, true},
      {"input = { win32_keyboard = \"keystate\" }", "win32_keyboard", "win32_mouse", false, true},
      {"input = { win32_mouse = \"directx\" }", "win32_keyboard", "", true, false},
  };
  for (const Case& c : cases) {
    InputManager input(settings(c.text));
    EXPECT_STREQ(input.keyboard()->name().c_str(), c.keyboard_name) << c.text;
    EXPECT_STREQ(input.mouse()->type().c_str(), c.mouse_type) << c.text;
    // The same events go to every kind. The fed state has no key or button down, so a press can
    // only come from a device that listens to the window, and the polled and device kinds must
    // ignore these calls.
    input.on_key_down(66, 1, true, false, false);
    input.on_button_down(0);
    input.update();
    EXPECT_EQ(input.keyboard()->pressed(66), c.keyboard_takes_window_events) << c.text;
    EXPECT_EQ(input.mouse()->pressed(0), c.mouse_takes_window_events) << c.text;
  }
}

TEST_F(InputManagerTest, KindsAreNamedExactly) {
  // A wrong kind is fatal instead of falling back to the default: the match is case-sensitive, and
  // "keystate" is a keyboard kind that the mouse does not accept.
  EXPECT_FATAL(InputManager(settings("input = { win32_keyboard = \"DirectX\" }")),
               "No keyboard specified");
  EXPECT_FATAL(InputManager(settings("input = { win32_mouse = \"keystate\" }")),
               "No mouse specified");
}

// An input manager that counts what its devices allocate.
class CountingInputManager : public InputManager {
public:
  using InputManager::InputManager;
  // Virtual calls made while the base constructor runs still reach InputManager's own allocate, so
  // counting starts only after construction.
  void* allocate(u32 size, u32 align) override {
    ++allocations;
    return InputManager::allocate(size, align);
  }
  u32 allocations = 0;
};

TEST_F(InputManagerTest, UpdatesAllocateNothing) {
  // Between them the three texts cover the three keyboard kinds and the two mouse kinds.
  for (const char* text : {"", "input = { win32_keyboard = \"keystate\" win32_mouse = \"directx\" }",
                           "input = { win32_keyboard = \"directx\" }"}) {
    CountingInputManager input(settings(text));
    const u32 before = input.allocations;
    // With 400 frames the index wraps past 256, so each key goes down and up at least once and the
    // first ones again. A buffer that grew with the number of events would show up as an
    // allocation.
    for (int frame = 0; frame < 400; ++frame) {
      input.on_key_down(u32(frame % 256), 1, true, false, false);
      input.on_key_up(u32(frame % 256), true);
      input.on_wheel({0, 1, 0});
      input.on_button_down(5);
      input.on_raw_move({1, 1, 0});
      // Flipping the bits makes the polled and device keyboards see changes as well, and z runs
      // through -1, 0 and 1 to work the device mouse's wheel.
      state.key_state[frame % 256] ^= 1;
      state.device_keys[frame % 238] ^= 0x80;
      state.mouse.z = frame % 3 - 1;
      input.update();
    }
    EXPECT_EQ(input.allocations, before) << text;
  }
}

// The window's messages reach the devices through the listener entries, as the application wires
// them.
class WindowInputTest : public InputManagerTest {
protected:
  // The members' destructors may report (and so throw in tests); by then TearDown emptied them.
  ~WindowInputTest() noexcept override {}

  void TearDown() override {
    // The window goes first because its listeners hold a plain pointer to the manager. The manager
    // goes next, before the base class frees the settings blob it was built from.
    window.reset();
    input.reset();
    InputManagerTest::TearDown();
  }

  void wire() {
    window.emplace(allocator);
    window->create("input", 320, 200);
    input.emplace(settings(""));
    // This pointer is what each listener gets back as its first argument. It stays good only while
    // the optional keeps this manager, so input must not be emplaced again after wiring.
    InputManager* m = &*input;
    // A listener is a pointer paired with a function, and the lambdas capture nothing, so the
    // manager has to come in through u and be cast back.
    window->key_down_listeners.push_back(
        {m, [](void* u, u32 key, u32 repeat, bool flags, bool extended, bool previous) {
           static_cast<InputManager*>(u)->on_key_down(key, repeat, flags, extended, previous);
         }});
    window->key_up_listeners.push_back({m, [](void* u, u32 key, bool flags) {
                                          static_cast<InputManager*>(u)->on_key_up(key, flags);
                                        }});
    window->button_down_listeners.push_back(
        {m, [](void* u, u32 b) { static_cast<InputManager*>(u)->on_button_down(b); }});
    window->button_up_listeners.push_back(
        {m, [](void* u, u32 b) { static_cast<InputManager*>(u)->on_button_up(b); }});
    window->wheel_listeners.push_back(
        {m, [](void* u, const Vector3& v) { static_cast<InputManager*>(u)->on_wheel(v); }});
    window->raw_mouse_move_listeners.push_back(
        {m, [](void* u, const Vector3& v) { static_cast<InputManager*>(u)->on_raw_move(v); }});
    // The mouse reaches the listeners while the window holds the input.
    window->set_mouse_focus(true);
    // The focus event is only queued here; it takes the pump in the frames below to deliver it
    // before a test pushes input.
    test::push_window_event(*window, SDL_WINDOWEVENT_FOCUS_GAINED);
    frame();
    frame();
  }

  // One frame: the window's pump, then the input update.
  void frame() {
    // The pump comes first so that this frame's messages are in the manager when it updates. The
    // other way round, each edge would show one frame late.
    window->update();
    input->update();
  }

  // Left to themselves, members are destroyed in reverse order, which would take the manager away
  // before the window that points to it. TearDown therefore resets both by hand.
  std::optional<Window> window;
  std::optional<InputManager> input;
};

TEST_F(WindowInputTest, HeldKeyWheelAndDoubleClickFromWindowMessages) {
  wire();
  // Taken after wire, since the manager and its devices do not exist before it.
  InputController& keyboard = *input->keyboard();
  InputController& mouse = *input->mouse();

  // A key held over several frames, the system repeating it.
  test::push_key(*window, SDL_SCANCODE_W, true, false);
  frame();
  EXPECT_EQ(edges(keyboard), "+w");
  for (int i = 0; i < 3; ++i) {
    // The last argument marks a repeat, which must reach the keyboard without giving a second
    // press.
    test::push_key(*window, SDL_SCANCODE_W, true, true);
    frame();
    EXPECT_EQ(edges(keyboard), "");
    EXPECT_EQ(keyboard.button(keyboard.button_index("w")), 1.0f);
  }
  test::push_key(*window, SDL_SCANCODE_W, false, false);
  frame();
  EXPECT_EQ(edges(keyboard), "-w");

  // Shift on either side is the one key "shift" to the window-fed keyboard.
  test::push_key(*window, SDL_SCANCODE_RSHIFT, true, false);
  // Press and release are queued before a single frame, so both edges must survive into one
  // update.
  test::push_key(*window, SDL_SCANCODE_RSHIFT, false, false);
  frame();
  EXPECT_EQ(edges(keyboard), "+shift -shift");

  // A wheel notch up: both edges of "wheel_up" in one frame, the axis for that frame only.
  test::push_wheel(*window, 0.0f, 1.0f);
  frame();
  EXPECT_EQ(edges(mouse), "+wheel_up -wheel_up");
  // Button 10 is "wheel_up", already up again after its two edges.
  EXPECT_EQ(mouse.button(10), 0.0f);
  EXPECT_EQ(mouse.axis(1).y, 1.0f);
  frame();
  EXPECT_EQ(mouse.axis(1).y, 0.0f);

  // A double click of the left button.
  test::push_button(*window, SDL_BUTTON_LEFT, true, 1);
  // The last argument is the click count. A press with count 2 goes to the separate button
  // "left_double" instead of pressing "left" again, so one double click gives a pair of edges on
  // each.
  test::push_button(*window, SDL_BUTTON_LEFT, false, 1);
  test::push_button(*window, SDL_BUTTON_LEFT, true, 2);
  test::push_button(*window, SDL_BUTTON_LEFT, false, 2);
  test::push_motion(*window, 4, -6);
  frame();
  // This is button order, not the order of the events; the two agree here because "left" comes
  // before "left_double".
  EXPECT_EQ(edges(mouse), "+left -left +left_double -left_double");
  EXPECT_EQ(mouse.axis(0).x, 4.0f);
  EXPECT_EQ(mouse.axis(0).y, -6.0f);
}

}  // namespace
}  // namespace tundra
