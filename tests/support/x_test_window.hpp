#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace remote_desktop_core::test {

// A window on the test display (DISPLAY, or `display`), on a connection of its own: it shows
// pixel patterns for capture tests and records the input that reaches it for injection tests.
// Override-redirect, so no window manager moves it; mapped, raised and given the keyboard focus
// before the constructor returns. Throws std::runtime_error when the display cannot be used.
class XTestWindow {
 public:
  XTestWindow(int x, int y, unsigned width, unsigned height, const std::string& display = {});
  ~XTestWindow();
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  Display* display() const { return display_; }
  unsigned long window() const { return window_; }

  // Paints every pixel with colour(x, y) = 0xRRGGBB and waits until the server has done so.
  void paint(const std::function<std::uint32_t(int x, int y)>& colour);

  // The input events received so far, one line each, waiting up to `timeout` until there are at
  // least `count`:
  //   "press 1 at 100,50", "release 3 at 7,8 shift", "motion at 5,6",
  //   "key press Return ctrl", "key release a" (key by keysym name; buttons and keys then name
  //   the modifiers held: ctrl, alt, shift, meta).
  std::vector<std::string> wait_for_events(std::size_t count, std::chrono::milliseconds timeout);
  // Events received so far, after a round trip, without waiting for more.
  std::vector<std::string> events();
  // The text that the key presses so far typed, as Xlib reads each press (XLookupString, with
  // the keyboard map of the moment the press is read), waiting up to `timeout` until it has at
  // least `length` bytes.
  std::string wait_for_text(std::size_t length, std::chrono::milliseconds timeout);

 private:
  void read_pending();
  // Reads events until `done` or the time-out.
  void wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  Display* display_ = nullptr;
  unsigned long window_ = 0;  // an X Window id
  std::vector<std::string> events_;
  std::string text_;
};

// The pointer position that the X server reports on the root window of the test display.
struct PointerPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};
PointerPosition query_pointer(Display* display);

// Keys and buttons that the server holds down right now: keysym names of the keys ("Control_L")
// and "button 1" to "button 5".
std::vector<std::string> held_keys_and_buttons(Display* display);

}  // namespace remote_desktop_core::test
