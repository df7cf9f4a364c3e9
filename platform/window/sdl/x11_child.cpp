#include "platform/window/sdl/x11_child.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

namespace tundra::x11 {

namespace {

// Xlib's error handler is process-wide and its default ends the process. While a check runs, an
// error is recorded instead. While a child window lives, BadWindow errors are dropped: the parent
// belongs to another program and can go at any moment, taking the child with it, and whatever
// request names either of them then fails (SDL's among them); the next update sees that the
// parent has gone. Other errors go to the handler that was there before.
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;
bool g_trapping = false;
bool g_trapped = false;
u32 g_live_children = 0;

int on_x_error(Display* display, XErrorEvent* error) {
  if (g_trapping) {
    g_trapped = true;
    return 0;
  }
  if (error->error_code == BadWindow && g_live_children > 0)
    return 0;
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

void install_handler() {
  if (g_handler_installed)
    return;
  g_previous_handler = XSetErrorHandler(on_x_error);
  g_handler_installed = true;
}

// Reads a window's attributes; false when the window does not exist (any more).
bool window_attributes(Display* display, ::Window window, XWindowAttributes& out) {
  XSync(display, False);
  g_trapping = true;
  g_trapped = false;
  Status ok = XGetWindowAttributes(display, window, &out);
  XSync(display, False);
  g_trapping = false;
  return ok != 0 && !g_trapped;
}

}  // namespace

bool child_create(u64 parent, Child& out, char* failure, u32 failure_size) {
  const char* name = getenv("DISPLAY");
  if (!name || !*name) {
    snprintf(failure, failure_size, "-window needs an X display, and DISPLAY is not set");
    return false;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    snprintf(failure, failure_size, "-window needs an X display, and \"%s\" cannot be opened",
             name);
    return false;
  }
  install_handler();
  XWindowAttributes attributes;
  if (parent == 0 || !window_attributes(display, ::Window(parent), attributes)) {
    XCloseDisplay(display);
    snprintf(failure, failure_size, "-window names no window of the X display: %llu",
             (unsigned long long)parent);
    return false;
  }
  ::Window window =
      XCreateSimpleWindow(display, ::Window(parent), 0, 0, u32(attributes.width),
                          u32(attributes.height), 0, 0, BlackPixel(display, DefaultScreen(display)));
  XStoreName(display, window, "child");
  XMapWindow(display, window);
  // SDL looks the window up on its own connection next: it must exist on the server by then.
  XSync(display, False);
  out = Child{display, parent, window, false};
  ++g_live_children;
  return true;
}

void child_destroy(Child& child) {
  Display* display = static_cast<Display*>(child.display);
  if (!child.parent_gone) {
    g_trapping = true;
    XDestroyWindow(display, ::Window(child.window));
    XSync(display, False);
    g_trapping = false;
  }
  XCloseDisplay(display);
  child.display = nullptr;
  --g_live_children;
}

bool parent_client_size(Child& child, i32& width, i32& height) {
  if (child.parent_gone)
    return false;
  XWindowAttributes attributes;
  if (!window_attributes(static_cast<Display*>(child.display), ::Window(child.parent), attributes)) {
    child.parent_gone = true;
    return false;
  }
  width = attributes.width;
  height = attributes.height;
  return true;
}

void child_set_rect(Child& child, i32 x, i32 y, i32 width, i32 height) {
  // X refuses a window of no size.
  if (child.parent_gone || width <= 0 || height <= 0)
    return;
  Display* display = static_cast<Display*>(child.display);
  XMoveResizeWindow(display, ::Window(child.window), x, y, u32(width), u32(height));
  XFlush(display);
}

void send_pointer_to_parent(Child& child, PointerEvent event, u32 x_button, i32 x, i32 y) {
  if (child.parent_gone)
    return;
  Display* display = static_cast<Display*>(child.display);
  const ::Window parent = ::Window(child.parent);
  XEvent e = {};
  long mask = 0;
  if (event == PointerEvent::MOTION) {
    e.xmotion.type = MotionNotify;
    e.xmotion.window = parent;
    e.xmotion.root = DefaultRootWindow(display);
    e.xmotion.subwindow = ::Window(child.window);
    e.xmotion.x = x;
    e.xmotion.y = y;
    e.xmotion.same_screen = True;
    mask = PointerMotionMask;
  } else {
    const bool press = event == PointerEvent::PRESS;
    e.xbutton.type = press ? ButtonPress : ButtonRelease;
    e.xbutton.window = parent;
    e.xbutton.root = DefaultRootWindow(display);
    e.xbutton.subwindow = ::Window(child.window);
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = x_button;
    e.xbutton.same_screen = True;
    mask = press ? ButtonPressMask : ButtonReleaseMask;
  }
  g_trapping = true;
  XSendEvent(display, parent, False, mask, &e);
  XSync(display, False);
  g_trapping = false;
}

void select_window_events(void* display, u64 window) {
  XSelectInput(static_cast<Display*>(display), ::Window(window),
               FocusChangeMask | EnterWindowMask | LeaveWindowMask | ExposureMask |
                   ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   KeyReleaseMask | PropertyChangeMask | StructureNotifyMask | KeymapStateMask);
  XFlush(static_cast<Display*>(display));
}

}  // namespace tundra::x11
