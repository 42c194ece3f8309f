#include "remote_desktop_core/input/xtest_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "remote_desktop_core/capture/x_display.hpp"
#include "remote_desktop_core/input/screen_coordinates.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/input/x11_clipboard.hpp"

namespace remote_desktop_core::input {
namespace {

using capture::XDisplay;
using error::CoreError;

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Control:
      return XK_Control_L;
    case Key::Alt:
      return XK_Alt_L;
    case Key::Shift:
      return XK_Shift_L;
    case Key::Meta:
      return XK_Super_L;
    case Key::F1:
      return XK_F1;
    case Key::F2:
      return XK_F2;
    case Key::F3:
      return XK_F3;
    case Key::F4:
      return XK_F4;
    case Key::F5:
      return XK_F5;
    case Key::F6:
      return XK_F6;
    case Key::F7:
      return XK_F7;
    case Key::F8:
      return XK_F8;
    case Key::F9:
      return XK_F9;
    case Key::F10:
      return XK_F10;
    case Key::F11:
      return XK_F11;
    case Key::F12:
      return XK_F12;
    case Key::Escape:
      return XK_Escape;
    case Key::Tab:
      return XK_Tab;
    case Key::Return:
      return XK_Return;
    case Key::Space:
      return XK_space;
    case Key::Delete:
      return XK_Delete;
    case Key::Backspace:
      return XK_BackSpace;
    case Key::Up:
      return XK_Up;
    case Key::Down:
      return XK_Down;
    case Key::Left:
      return XK_Left;
    case Key::Right:
      return XK_Right;
  }
  return NoSymbol;
}

unsigned button_number(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
  }
  return 1;
}

class XTestInput final : public InputPlatform {
 public:
  explicit XTestInput(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}

  error::Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    Display* dpy = display_->get();
    const auto area = capture::primary_screen_area(dpy);
    if (auto e = display_->check("RandR monitors"); !e)
      return e;
    const auto cx = clamp_to_screen(x, area.width);
    const auto cy = clamp_to_screen(y, area.height);
    if (!cx || !cy)
      return display_->fail("the primary screen reports no size");
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), area.x + *cx, area.y + *cy, CurrentTime);
    return display_->check("XTestFakeMotionEvent");
  }

  error::Result<void> button(MouseButton button, bool down) override {
    XTestFakeButtonEvent(display_->get(), button_number(button), down ? True : False, CurrentTime);
    return display_->check("XTestFakeButtonEvent");
  }

  error::Result<void> wheel(std::int32_t amount) override {
    const unsigned button = amount > 0 ? 4 : 5;
    const int clicks = std::min(std::abs(amount / 120), kMaxWheelClicks);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_->get(), button, True, CurrentTime);
      XTestFakeButtonEvent(display_->get(), button, False, CurrentTime);
    }
    return display_->check("XTestFakeButtonEvent");
  }

  error::Result<void> key(Key key, bool down) override {
    if (display_->lost())
      return display_->fail(std::string(XDisplay::kLost));
    const KeySym keysym = keysym_of(key);
    const KeyCode code = XKeysymToKeycode(display_->get(), keysym);
    if (code == 0)
      return display_->fail(fmt::format("no key code for {}", key_name(key)));
    XTestFakeKeyEvent(display_->get(), code, down ? True : False, CurrentTime);
    return display_->check("XTestFakeKeyEvent");
  }

  error::Result<void> type_text(std::string_view text) override {
    for (const char c : text) {
      if (auto r = type_character(static_cast<unsigned char>(c)); !r)
        return r;
    }
    return {};
  }

 private:
  error::Result<void> type_character(unsigned char c) {
    if (display_->lost())
      return display_->fail(std::string(XDisplay::kLost));
    Display* dpy = display_->get();
    if (c < 0x20 || c > 0x7E)
      return display_->fail(fmt::format("cannot type U+{:04X}", c));
    const KeySym keysym = c;  // printable ASCII keysyms are the characters' codes
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    bool shifted = false;
    if (code != 0 && XkbKeycodeToKeysym(dpy, code, 0, 0) != keysym) {
      shifted = XkbKeycodeToKeysym(dpy, code, 0, 1) == keysym;
      if (!shifted)
        code = 0;
    }
    if (code == 0)
      return display_->fail(fmt::format("no key types '{}'", static_cast<char>(c)));

    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    const bool add_shift = shifted && !(state.mods & ShiftMask);
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    if (add_shift)
      XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (add_shift)
      XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    return display_->check("XTestFakeKeyEvent");
  }

  std::unique_ptr<XDisplay> display_;
};

}  // namespace

error::Result<std::unique_ptr<InputPlatform>> open_xtest_input(const std::string& display) {
  auto x = XDisplay::open(display, CoreError::input);
  if (!x)
    return x.error();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension((*x)->get(), &event_base, &error_base, &major, &minor)) {
    return (*x)->fail("XTEST extension is not available");
  }
  return std::unique_ptr<InputPlatform>(std::make_unique<XTestInput>(std::move(*x)));
}

error::Result<std::unique_ptr<SystemInputInjector>> create_input_injector() {
  auto creation_failed = [](const CoreError& e) {
    return CoreError::input(fmt::format("Failed to create the input simulator: {}", e.detail()));
  };
  auto platform = open_xtest_input();
  if (!platform)
    return creation_failed(platform.error());
  auto clipboard = open_x11_clipboard();
  if (!clipboard)
    return creation_failed(clipboard.error());
  return std::make_unique<SystemInputInjector>(std::move(*platform), std::move(*clipboard));
}

}  // namespace remote_desktop_core::input
