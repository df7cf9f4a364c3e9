// The window on a real X server (Xvfb): the child window inside another program's window, and the
// top-level window on a full-HD desktop.
#include "foundation/window/window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "tests/support/eventually.h"
#include "tests/foundation/window/window_events.h"
#include "tests/foundation/window/xvfb.h"
#include "tests/support/traced_test.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

// SDL's X11 driver opens a D-Bus connection and never lets libdbus free its last buffers, and
// Mesa's software driver keeps a buffer of its own once set up. Both libraries are loaded at run
// time and unloaded when SDL quits, after which a leak's frames name no module: the environment
// keeps them loaded so that the suppressions find them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:swrast_dri.so\n"; }

namespace tundra {
namespace {

test::Xvfb* g_server = nullptr;

class XvfbEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    for (const char* library : {"libdbus-1.so.3", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
      dlopen(library, RTLD_LAZY | RTLD_NODELETE);
    g_server = new test::Xvfb("1920x1080x24");
    ASSERT_FALSE(g_server->display().empty()) << g_server->error();
    setenv("DISPLAY", g_server->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
  void TearDown() override {
    // SDL lets go of the server before it goes.
    SDL_Quit();
    delete g_server;
    g_server = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class X11WindowTest : public test::TracedTest {
protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    window.reset();
    // What SDL asked of the child's window reaches the server before the test's connection
    // closes and takes the parent (and with it the child) along; sent later, it would name a
    // window that no longer exists, which ends the process.
    if (sdl_display)
      XSync(sdl_display, False);
    if (display)
      XCloseDisplay(display);
    test::TracedTest::TearDown();
  }

  // A window of "another program": a top-level window on a connection of the test's own.
  ::Window make_parent(u32 width, u32 height) {
    ::Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width,
                                          height, 0, 0, 0);
    XSelectInput(display, parent, ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    XMapWindow(display, parent);
    XSync(display, False);
    return parent;
  }

  Window& make_child(::Window parent) {
    window.emplace(allocator);
    window->create_child(parent);
    recorder.listen(*window);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window->hwnd() && SDL_GetWindowWMInfo(sdl_window(window->hwnd()), &info))
      sdl_display = info.info.x11.display;
    return *window;
  }

  // Updates the window until done() holds, for at most thirty seconds: the X server answers
  // late on a loaded machine, and a fast one never waits that long.
  template <class F> bool update_until(F done) {
    return test::eventually([&] {
      window->update();
      return done();
    });
  }

  // The next event the parent's program receives, waiting at most thirty seconds.
  std::optional<XEvent> next_parent_event() {
    std::optional<XEvent> e;
    test::eventually([&] {
      if (!XPending(display))
        return false;
      e.emplace();
      XNextEvent(display, &*e);
      return true;
    });
    return e;
  }

  ::Window only_child_of(::Window parent) {
    ::Window root, parent_of, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, parent, &root, &parent_of, &children, &count);
    const ::Window child = count == 1 ? children[0] : 0;
    if (children)
      XFree(children);
    return child;
  }

  Display* display = nullptr;
  Display* sdl_display = nullptr;  // SDL's own connection, once a child window exists
  std::optional<Window> window;
  test::ListenerRecorder recorder;
};

TEST_F(X11WindowTest, TopLevelWindowIsCentredOnAFullHdDesktop) {
  window.emplace(allocator);
  window->create("Application", 800, 600);
  EXPECT_EQ(window->x(), 560);
  EXPECT_EQ(window->y(), 240);
  EXPECT_EQ(window->width(), 800);
  EXPECT_EQ(window->height(), 600);
  int width, height;
  SDL_GetWindowSize(sdl_window(window->hwnd()), &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
}

class ResizeRecorder : public win32::WindowEventListener {
public:
  void window_resized(Window*, i32 width, i32 height) override {
    last_width = width;
    last_height = height;
  }
  i32 last_width = 0, last_height = 0;
};

TEST_F(X11WindowTest, ChildWindowFillsItsParentAndFollowsItsSize) {
  const ::Window parent = make_parent(640, 480);
  Window& w = make_child(parent);
  EXPECT_EQ(w.width(), 640);
  EXPECT_EQ(w.height(), 480);
  const ::Window child = only_child_of(parent);
  ASSERT_NE(child, 0u);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, child, &attributes);
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 640);
  EXPECT_EQ(attributes.height, 480);
  char* name = nullptr;
  XFetchName(display, child, &name);
  EXPECT_STREQ(name, "child");
  XFree(name);

  ResizeRecorder listener;
  w.set_event_listener(&listener);
  XResizeWindow(display, parent, 300, 200);
  XSync(display, False);
  w.update();
  EXPECT_EQ(w.width(), 300);
  EXPECT_EQ(w.height(), 200);
  // The size message of the child's own resize reaches the listener a little later.
  EXPECT_TRUE(update_until([&] { return listener.last_width == 300; }));
  EXPECT_EQ(listener.last_height, 200);
  XGetWindowAttributes(display, child, &attributes);
  EXPECT_EQ(attributes.width, 300);
  EXPECT_EQ(attributes.height, 200);
}

TEST_F(X11WindowTest, MouseGoesToTheParentUntilTheChildHasTheInput) {
  const ::Window parent = make_parent(640, 480);
  Window& w = make_child(parent);
  w.update();
  ASSERT_FALSE(w.input_active());
  test::push_button(w, SDL_BUTTON_RIGHT, true, 1, 30, 40);
  test::push_motion(w, 2, 3, 31, 41);
  w.update();
  EXPECT_TRUE(recorder.take().empty());

  std::optional<XEvent> e = next_parent_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, ButtonPress);
  EXPECT_EQ(e->xbutton.button, 3u);
  EXPECT_EQ(e->xbutton.x, 30);
  EXPECT_EQ(e->xbutton.y, 40);
  EXPECT_EQ(e->xbutton.window, parent);
  e = next_parent_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, MotionNotify);
  EXPECT_EQ(e->xmotion.x, 31);

  // With the keyboard focus from the server and the mouse focus requested, the child keeps the
  // mouse for itself.
  w.set_mouse_focus(true);
  w.set_focus();
  ASSERT_TRUE(update_until([&] { return w.input_active(); }));
  EXPECT_FALSE(w.cursor_visible());
  test::push_button(w, SDL_BUTTON_RIGHT, true, 1, 30, 40);
  w.update();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"button_down 1"});
  XSync(display, False);
  EXPECT_EQ(XPending(display), 0);
}

TEST_F(X11WindowTest, ChildWindowClosesWhenItsParentGoes) {
  const ::Window parent = make_parent(320, 240);
  Window& w = make_child(parent);
  w.update();
  EXPECT_FALSE(w.is_closed());
  XDestroyWindow(display, parent);
  XSync(display, False);
  w.update();
  EXPECT_TRUE(w.is_closed());
  w.set_mouse_focus(true);
  w.update();
  EXPECT_TRUE(w.is_closed());
  // Closing the window whose native window went with its parent is quiet.
  window.reset();
}

TEST_F(X11WindowTest, ChildOfSomethingThatIsNoWindowIsFatal) {
  window.emplace(allocator);
  EXPECT_FATAL(window->create_child(0x7fffff0), "-window names no window of the X display: 134217712");
  EXPECT_EQ(window->hwnd(), nullptr);
}

}  // namespace
}  // namespace tundra
