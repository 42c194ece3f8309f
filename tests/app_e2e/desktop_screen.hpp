#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app_e2e/picture.hpp"

typedef struct _XDisplay Display;

namespace remote_desktop_app::testing {

// What a person at one X display sees and does: top-level windows appearing, their pixels, the
// keyboard (through xdotool, which types with XTest as a real keyboard would) and closing a
// window as a window manager does. For the test's own thread. Throws std::runtime_error when the
// display cannot be opened.
class DesktopScreen {
 public:
  using Window = unsigned long;

  // Starts watching for new windows at once, so that one mapped before wait_for_window is seen.
  explicit DesktopScreen(std::string display);
  ~DesktopScreen();
  DesktopScreen(const DesktopScreen&) = delete;
  DesktopScreen& operator=(const DesktopScreen&) = delete;

  const std::string& name() const { return name_; }

  // The first top-level window titled `title` that is mapped; nothing after `timeout`.
  std::optional<Window> wait_for_window(const std::string& title,
                                        std::chrono::milliseconds timeout);

  // The window's pixels as the server shows them now; an empty picture when it cannot be read.
  Picture capture(Window window);

  // Each gives `window` the keyboard focus first; false when xdotool fails. Keys by X keysym
  // name, with modifiers as "shift+Tab".
  bool press_keys(Window window, const std::vector<std::string>& keys);
  bool type_text(Window window, const std::string& text);
  // Presses `key` in `window` and keeps it down; key_up lets it go wherever the focus is then,
  // as a person does who holds a key while the focus moves.
  bool key_down(Window window, const std::string& key);
  bool key_up(const std::string& key);

  // Moves the pointer to (x, y) inside `window`, as a mouse would (XTest).
  bool move_pointer(Window window, int x, int y);
  // Moves the pointer there and clicks the left button.
  bool click(Window window, int x, int y);
  // Where the pointer is on the screen.
  std::pair<int, int> pointer();

  // The WM_DELETE_WINDOW message of the window's close button.
  void close(Window window);

 private:
  bool xdotool(Window window, std::vector<std::string> command);

  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace remote_desktop_app::testing
