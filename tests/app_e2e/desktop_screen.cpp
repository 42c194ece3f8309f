#include "tests/app_e2e/desktop_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <stdexcept>

#include "tests/app_e2e/app_process.hpp"
#include "tests/support/x_window_title.hpp"

namespace remote_desktop_app::testing {
namespace {

// Windows come and go while they are looked at (a map followed at once by a destroy): the
// request fails with BadWindow, which Xlib's default handler answers by ending the process.
// Every caller here checks its own results instead.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

DesktopScreen::DesktopScreen(std::string display) : name_(std::move(display)) {
  XSetErrorHandler(&ignore_error);
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr)
    throw std::runtime_error("cannot open display " + name_);
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  XSync(display_, False);
}

DesktopScreen::~DesktopScreen() {
  XCloseDisplay(display_);
}

std::optional<DesktopScreen::Window> DesktopScreen::wait_for_window(
    const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify &&
          remote_desktop_tests::x_window_title(display_, event.xmap.window) == title)
        return event.xmap.window;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

Picture DesktopScreen::capture(Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display_, window, &attributes) == 0)
    return {};
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  Picture picture{attributes.width, attributes.height, {}};
  picture.pixels.reserve(static_cast<std::size_t>(picture.width) *
                         static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x)
      picture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return picture;
}

bool DesktopScreen::xdotool(Window window, std::vector<std::string> command) {
  command.insert(command.begin(), {"xdotool", "windowfocus", "--sync", std::to_string(window)});
  return run_command(command, nullptr, {"DISPLAY=" + name_}) == 0;
}

bool DesktopScreen::press_keys(Window window, const std::vector<std::string>& keys) {
  std::vector<std::string> command = {"key", "--delay", "30"};
  command.insert(command.end(), keys.begin(), keys.end());
  return xdotool(window, std::move(command));
}

// xdotool's "type" takes the rest of the command line, so it always comes last.
bool DesktopScreen::type_text(Window window, const std::string& text) {
  return xdotool(window, {"type", "--delay", "30", text});
}

bool DesktopScreen::key_down(Window window, const std::string& key) {
  return xdotool(window, {"keydown", key});
}

bool DesktopScreen::key_up(const std::string& key) {
  return run_command({"xdotool", "keyup", key}, nullptr, {"DISPLAY=" + name_}) == 0;
}

bool DesktopScreen::move_pointer(Window window, int x, int y) {
  return run_command({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
                      std::to_string(y)},
                     nullptr, {"DISPLAY=" + name_}) == 0;
}

bool DesktopScreen::click(Window window, int x, int y) {
  return run_command({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
                      std::to_string(y), "click", "1"},
                     nullptr, {"DISPLAY=" + name_}) == 0;
}

std::pair<int, int> DesktopScreen::pointer() {
  Window root = 0, child = 0;
  int x = -1, y = -1, window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &window_x, &window_y,
                &mask);
  return {x, y};
}

void DesktopScreen::close(Window window) {
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &message);
  XFlush(display_);
}

}  // namespace remote_desktop_app::testing
