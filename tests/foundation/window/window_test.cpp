// The window under SDL's offscreen video driver, with messages injected into SDL's queue.
#include "foundation/window/window.h"

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/window/sdl/sdl_window.h"
#include "tests/support/traced_test.h"
#include "tests/foundation/window/window_events.h"

namespace tundra {
namespace {

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenEnvironment);

class WindowTest : public test::TracedTest {
protected:
  void TearDown() override {
    window.reset();
    other.reset();
    test::TracedTest::TearDown();
  }

  Window& make(const char* name = "window_test", u32 width = 320, u32 height = 200) {
    window.emplace(allocator);
    window->create(name, width, height);
    recorder.listen(*window);
    return *window;
  }

  // Gives the window the keyboard focus and the mouse, as the system would, and lets the window
  // take both in (the first update reads the focus message, the second acts on it).
  void take_input(Window& w) {
    w.set_mouse_focus(true);
    test::push_window_event(w, SDL_WINDOWEVENT_FOCUS_GAINED);
    w.update();
    w.update();
    ASSERT_TRUE(w.input_active());
  }

  std::optional<Window> window;
  std::optional<Window> other;
  test::ListenerRecorder recorder;
};

TEST_F(WindowTest, TopLevelWindowIsCentredOnTheDesktop) {
  // The offscreen desktop is 1024 x 768.
  struct Case {
    u32 width, height;
    i32 x, y;
  };
  const Case cases[] = {{800, 600, 112, 84}, {1100, 600, 0, 84}, {1024, 768, 0, 0}};
  for (const Case& c : cases) {
    Window& w = make("centred", c.width, c.height);
    EXPECT_EQ(w.x(), c.x) << c.width;
    EXPECT_EQ(w.y(), c.y) << c.height;
    EXPECT_EQ(w.width(), i32(c.width));
    EXPECT_EQ(w.height(), i32(c.height));
    int sdl_width, sdl_height;
    SDL_GetWindowSize(sdl_window(w.hwnd()), &sdl_width, &sdl_height);
    EXPECT_EQ(sdl_width, i32(c.width));
    EXPECT_EQ(sdl_height, i32(c.height));
    EXPECT_STREQ(SDL_GetWindowTitle(sdl_window(w.hwnd())), "centred");
    window.reset();
  }
}

TEST_F(WindowTest, KeyMessagesCarryVirtualKeysAndFlagsWithoutInput) {
  struct Case {
    SDL_Scancode scancode;
    bool down;
    bool repeat;
    const char* expected;
  };
  // Key listeners are called whether or not the window has the input.
  const Case cases[] = {
      {SDL_SCANCODE_A, true, false, "key_down 65 1 1 0 0"},
      {SDL_SCANCODE_A, true, true, "key_down 65 1 1 0 1"},
      {SDL_SCANCODE_A, false, false, "key_up 65 1"},
      {SDL_SCANCODE_0, true, false, "key_down 48 1 1 0 0"},
      {SDL_SCANCODE_F1, true, false, "key_down 112 1 1 0 0"},
      {SDL_SCANCODE_UP, true, false, "key_down 38 1 1 1 0"},
      {SDL_SCANCODE_KP_8, true, false, "key_down 104 1 1 0 0"},
      {SDL_SCANCODE_KP_ENTER, true, false, "key_down 13 1 1 1 0"},
      {SDL_SCANCODE_LSHIFT, true, false, "key_down 16 1 1 0 0"},
      {SDL_SCANCODE_RSHIFT, false, false, "key_up 16 1"},
      {SDL_SCANCODE_RCTRL, true, false, "key_down 17 1 1 1 0"},
      {SDL_SCANCODE_LALT, true, false, "key_down 18 1 1 0 0"},
      {SDL_SCANCODE_SEMICOLON, true, false, "key_down 186 1 1 0 0"},
      {SDL_SCANCODE_ESCAPE, false, false, "key_up 27 1"},
  };
  Window& w = make();
  for (const Case& c : cases) {
    test::push_key(w, c.scancode, c.down, c.repeat);
    w.update();
    EXPECT_FALSE(w.input_active());
    EXPECT_EQ(recorder.take(), std::vector<std::string>{c.expected}) << c.expected;
  }
  // A key that has no virtual-key code is not reported.
  test::push_key(w, SDL_SCANCODE_UNDO, true, false);
  w.update();
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(WindowTest, MouseMessagesReachListenersOnlyWithInput) {
  Window& w = make();
  auto push_all = [&] {
    test::push_button(w, SDL_BUTTON_LEFT, true, 1);
    test::push_button(w, SDL_BUTTON_LEFT, false, 1);
    test::push_button(w, SDL_BUTTON_RIGHT, true, 1);
    test::push_button(w, SDL_BUTTON_MIDDLE, true, 1);
    test::push_button(w, SDL_BUTTON_X1, true, 1);
    test::push_button(w, SDL_BUTTON_X2, false, 1);
    test::push_wheel(w, 0.0f, 1.0f);
    test::push_wheel(w, 0.0f, -2.0f);
    test::push_wheel(w, 1.0f, 0.0f);
    test::push_wheel(w, 0.5f, 0.0f);
    test::push_motion(w, 3, -2);
  };
  push_all();
  w.update();
  EXPECT_TRUE(recorder.take().empty());

  take_input(w);
  push_all();
  w.update();
  const std::vector<std::string> expected = {
      "button_down 0", "button_up 0",   "button_down 1",  "button_down 2",  "button_down 3",
      "button_up 4",   "wheel 0 1 0",   "wheel 0 -2 0",   "wheel 1 0 0",    "wheel 0.5 0 0",
      "raw 3 -2 0",
  };
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(WindowTest, DoubleClickIsADownAndUpOfItsOwnButtonBetweenPlainMessages) {
  Window& w = make();
  take_input(w);
  // What the system sends for a double click of the left button, then one of the second extra
  // button, then a third click of the left button (a plain press again).
  test::push_button(w, SDL_BUTTON_LEFT, true, 1);
  test::push_button(w, SDL_BUTTON_LEFT, false, 1);
  test::push_button(w, SDL_BUTTON_LEFT, true, 2);
  test::push_button(w, SDL_BUTTON_LEFT, false, 2);
  test::push_button(w, SDL_BUTTON_X2, true, 2);
  test::push_button(w, SDL_BUTTON_LEFT, true, 3);
  w.update();
  const std::vector<std::string> expected = {
      "button_down 0", "button_up 0", "button_down 5", "button_up 5",   "button_up 0",
      "button_down 9", "button_up 9", "button_down 0",
  };
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(WindowTest, MouseFocusHidesTheCursorUntilTheFocusIsLost) {
  Window& w = make();
  EXPECT_TRUE(w.input_active());  // until the first update
  w.update();
  EXPECT_FALSE(w.input_active());
  EXPECT_TRUE(w.cursor_visible());

  take_input(w);
  EXPECT_FALSE(w.cursor_visible());
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  test::push_window_event(w, SDL_WINDOWEVENT_FOCUS_LOST);
  w.update();
  w.update();
  EXPECT_FALSE(w.input_active());
  EXPECT_TRUE(w.cursor_visible());
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  test::push_button(w, SDL_BUTTON_LEFT, true, 1);
  test::push_motion(w, 1, 1);
  w.update();
  EXPECT_TRUE(recorder.take().empty());

  // Giving up the mouse focus shows the cursor although the window keeps the keyboard focus.
  take_input(w);
  w.set_mouse_focus(false);
  w.update();
  EXPECT_TRUE(w.cursor_visible());
  EXPECT_FALSE(w.input_active());
}

class ResizeRecorder : public win32::WindowEventListener {
public:
  void window_resized(Window* window, i32 width, i32 height) override {
    calls.push_back({window, width, height});
  }
  struct Call {
    Window* window;
    i32 width, height;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
};

TEST_F(WindowTest, SizeMoveAndCloseMessages) {
  Window& w = make();
  ResizeRecorder listener;
  w.set_event_listener(&listener);

  test::push_window_event(w, SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480);
  test::push_window_event(w, SDL_WINDOWEVENT_MOVED, -5, 30);
  w.update();
  EXPECT_EQ(listener.calls, (std::vector<ResizeRecorder::Call>{{&w, 640, 480}}));
  EXPECT_EQ(w.width(), 640);
  EXPECT_EQ(w.height(), 480);
  EXPECT_EQ(w.x(), -5);
  EXPECT_EQ(w.y(), 30);

  // A minimised window reports no size: nothing to draw at, so the last size stays.
  test::push_window_event(w, SDL_WINDOWEVENT_SIZE_CHANGED, 0, 0);
  w.update();
  EXPECT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(w.width(), 640);
  EXPECT_EQ(w.height(), 480);

  // A close request only marks the window; it stays on screen.
  EXPECT_FALSE(w.is_closed());
  test::push_window_event(w, SDL_WINDOWEVENT_CLOSE);
  w.update();
  EXPECT_TRUE(w.is_closed());
  EXPECT_EQ(SDL_GetWindowFromID(SDL_GetWindowID(sdl_window(w.hwnd()))), sdl_window(w.hwnd()));
  EXPECT_TRUE(SDL_GetWindowFlags(sdl_window(w.hwnd())) & SDL_WINDOW_SHOWN);
}

TEST_F(WindowTest, EachWindowTakesOnlyItsOwnMessages) {
  Window& a = make("a");
  other.emplace(allocator);
  other->create("b", 100, 100);
  test::ListenerRecorder other_recorder;
  other_recorder.listen(*other);

  test::push_key(*other, SDL_SCANCODE_B, true, false);
  test::push_key(a, SDL_SCANCODE_A, true, false);
  // A message of no window: nobody would ever take it, so the pump throws it away.
  SDL_Event stray = {};
  stray.type = SDL_USEREVENT;
  SDL_PushEvent(&stray);

  a.update();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"key_down 65 1 1 0 0"});
  EXPECT_TRUE(other_recorder.take().empty());
  other->update();
  EXPECT_EQ(other_recorder.take(), std::vector<std::string>{"key_down 66 1 1 0 0"});
  SDL_PumpEvents();
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
}

TEST_F(WindowTest, ManyMessagesInOneUpdateKeepTheirOrder) {
  Window& w = make();
  std::vector<std::string> expected;
  for (u32 i = 0; i < 200; ++i) {
    const bool down = i % 2 == 0;
    test::push_key(w, SDL_SCANCODE_A, down, false);
    expected.push_back(down ? "key_down 65 1 1 0 0" : "key_up 65 1");
  }
  w.update();
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(WindowTest, ChildWindowWithoutAnXDisplayIsFatal) {
  window.emplace(allocator);
  EXPECT_FATAL(window->create_child(12345), "-window needs an X display, and DISPLAY is not set");
  EXPECT_EQ(window->hwnd(), nullptr);
  window->update();
  EXPECT_FALSE(window->is_closed());
}

}  // namespace
}  // namespace tundra
