#include "tests/support/x_test_window.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/deadline.hpp"

namespace remote_desktop_core::test {
namespace {

std::string modifier_names(unsigned state) {
  std::string out;
  if (state & ControlMask)
    out += " ctrl";
  if (state & Mod1Mask)
    out += " alt";
  if (state & ShiftMask)
    out += " shift";
  if (state & Mod4Mask)
    out += " meta";
  return out;
}

// Waits for a MapNotify of `window`.
bool wait_mapped(Display* display, Window window) {
  const auto deadline = std::chrono::steady_clock::now() + remote_desktop_tests::EVENT_DEADLINE;
  XEvent event;
  while (std::chrono::steady_clock::now() < deadline) {
    if (XCheckTypedWindowEvent(display, window, MapNotify, &event))
      return true;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return false;
}

}  // namespace

XTestWindow::XTestWindow(int x, int y, unsigned width, unsigned height,
                         const std::string& display) {
  display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!display_)
    throw std::runtime_error("cannot open the test display " + display);
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  attributes.event_mask = StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                          KeyReleaseMask | PointerMotionMask;
  window_ = XCreateWindow(display_, RootWindow(display_, screen), x, y, width, height, 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  if (!wait_mapped(display_, window_))
    throw std::runtime_error("test window was not mapped");
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  events_.clear();
}

XTestWindow::~XTestWindow() {
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  XCloseDisplay(display_);
}

void XTestWindow::paint(const std::function<std::uint32_t(int x, int y)>& colour) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window_, &attributes);
  const int width = attributes.width;
  const int height = attributes.height;
  auto* pixels = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
  XImage* image =
      XCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0,
                   pixels, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px)
      XPutPixel(image, px, py, colour(px, py));
  }
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XDestroyImage(image);  // frees `pixels`
  XSync(display_, False);
}

void XTestWindow::read_pending() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    switch (event.type) {
      case ButtonPress:
      case ButtonRelease:
        events_.push_back(fmt::format("{} {} at {},{}{}",
                                      event.type == ButtonPress ? "press" : "release",
                                      event.xbutton.button, event.xbutton.x_root,
                                      event.xbutton.y_root, modifier_names(event.xbutton.state)));
        break;
      case MotionNotify:
        events_.push_back(
            fmt::format("motion at {},{}", event.xmotion.x_root, event.xmotion.y_root));
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym keysym = NoSymbol;
        char text[16];
        const int length = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        if (event.type == KeyPress)
          text_.append(text, static_cast<std::size_t>(std::max(length, 0)));
        const char* name = XKeysymToString(keysym);
        events_.push_back(fmt::format("key {} {}{}", event.type == KeyPress ? "press" : "release",
                                      name ? name : "NoSymbol", modifier_names(event.xkey.state)));
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      default:
        break;
    }
  }
}

void XTestWindow::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    read_pending();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (done() || left.count() <= 0)
      return;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::vector<std::string> XTestWindow::wait_for_events(std::size_t count,
                                                      std::chrono::milliseconds timeout) {
  wait_until([&] { return events_.size() >= count; }, timeout);
  return events_;
}

std::string XTestWindow::wait_for_text(std::size_t length, std::chrono::milliseconds timeout) {
  wait_until([&] { return text_.size() >= length; }, timeout);
  return text_;
}

std::vector<std::string> XTestWindow::events() {
  XSync(display_, False);
  read_pending();
  return events_;
}

namespace {

struct PointerState {
  int x = 0;
  int y = 0;
  unsigned buttons = 0;  // Button1Mask ...
};

PointerState pointer_state(Display* display) {
  Window root = 0;
  Window child = 0;
  PointerState state;
  int win_x = 0;
  int win_y = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.x, &state.y, &win_x,
                &win_y, &state.buttons);
  return state;
}

}  // namespace

PointerPosition query_pointer(Display* display) {
  const auto state = pointer_state(display);
  return {state.x, state.y};
}

std::vector<std::string> held_keys_and_buttons(Display* display) {
  std::vector<std::string> held;
  char keys[32];
  XQueryKeymap(display, keys);
  for (int code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8))))
      continue;
    const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    const char* name = XKeysymToString(keysym);
    held.push_back(name ? name : fmt::format("keycode {}", code));
  }
  const unsigned mask = pointer_state(display).buttons;
  const unsigned buttons[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned i = 0; i < 5; ++i) {
    if (mask & buttons[i])
      held.push_back(fmt::format("button {}", i + 1));
  }
  return held;
}

}  // namespace remote_desktop_core::test
