#include "remote_desktop_core/input/xtest_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/input/screen_coordinates.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/input/x11_clipboard.hpp"
#include "remote_desktop_core/input/xkb_keystroke.hpp"
#include "remote_desktop_core/platform/x_display.hpp"

namespace remote_desktop_core::input {
namespace {

using error::CoreError;
using platform::XDisplay;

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

struct KeyboardMapDeleter {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using KeyboardMap = std::unique_ptr<XkbDescRec, KeyboardMapDeleter>;

// The first key that sets Shift and types Shift_L; 0 when the map has none.
std::uint8_t shift_key_of(const XkbDescRec& xkb) {
  for (unsigned key = xkb.min_key_code; key <= xkb.max_key_code; ++key) {
    if ((xkb.map->modmap[key] & ShiftMask) != 0 && XkbKeyNumGroups(&xkb, key) > 0 &&
        XkbKeySymEntry(&xkb, key, 0, 0) == XK_Shift_L) {
      return static_cast<std::uint8_t>(key);
    }
  }
  return 0;
}

class XTestInput final : public InputPlatform {
 public:
  explicit XTestInput(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}
  ~XTestInput() override { restore_spare_keys(); }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  error::Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    Display* dpy = display_->get();
    const auto area = platform::primary_screen_area(dpy);
    if (auto e = display_->check("RandR monitors"); !e)
      return e;
    const auto cx = clamp_to_screen(x, area.width);
    const auto cy = clamp_to_screen(y, area.height);
    if (!cx || !cy)
      return display_->fail("the primary screen reports no size");
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), area.x + *cx, area.y + *cy, CurrentTime);
    return display_->check("XTestFakeMotionEvent");
  }

  error::Result<void> button(MouseButton button, Press press) override {
    XTestFakeButtonEvent(display_->get(), button_number(button),
                         press == Press::down ? True : False, CurrentTime);
    return display_->check("XTestFakeButtonEvent");
  }

  error::Result<void> wheel(std::int32_t amount) override {
    const unsigned button = amount > 0 ? 4 : 5;
    const int clicks = std::min(std::abs(amount / 120), MAX_WHEEL_CLICKS);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_->get(), button, True, CurrentTime);
      XTestFakeButtonEvent(display_->get(), button, False, CurrentTime);
    }
    return display_->check("XTestFakeButtonEvent");
  }

  error::Result<void> key(Key key, Press press) override {
    const bool down = press == Press::down;
    if (display_->lost())
      return display_->fail(std::string(XDisplay::LOST));
    const KeySym keysym = keysym_of(key);
    const KeyCode code = XKeysymToKeycode(display_->get(), keysym);
    if (code == 0)
      return display_->fail(fmt::format("no key code for {}", key_name(key)));
    XTestFakeKeyEvent(display_->get(), code, down ? True : False, CurrentTime);
    auto held = std::find(held_.begin(), held_.end(), code);
    if (down && held == held_.end())
      held_.push_back(code);
    if (!down && held != held_.end())
      held_.erase(held);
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
  // A key of no symbols that typing has given a keysym. It keeps it until the key is needed
  // for another one or the injector goes: a program reads the map when it handles the key
  // press, which may be well after the press was made.
  struct SpareKey {
    KeyCode code;
    KeySym keysym;
    std::uint64_t used;
  };

  error::Result<void> type_character(unsigned char c) {
    if (display_->lost())
      return display_->fail(std::string(XDisplay::LOST));
    if (c < 0x20 || c > 0x7E)
      return display_->fail(fmt::format("cannot type U+{:04X}", c));
    const KeySym keysym = c;  // printable ASCII keysyms are the characters' codes
    auto keystroke = plan(keysym);
    if (!keystroke)
      return keystroke.error();
    if (!*keystroke) {
      if (auto mapped = map_spare_key(keysym); !mapped)
        return mapped;
      keystroke = plan(keysym);
      if (!keystroke)
        return keystroke.error();
    }
    if (!*keystroke)
      return display_->fail(fmt::format("no key types '{}'", static_cast<char>(c)));
    press(**keystroke);
    // Nothing reads this connection's events; the keyboard's change notices pile up otherwise.
    Display* dpy = display_->get();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    return display_->check("XTestFakeKeyEvent");
  }

  error::Result<KeyboardMap> keyboard_map() {
    KeyboardMap xkb(XkbGetMap(
        display_->get(), XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map || !xkb->map->modmap)
      return display_->fail("XkbGetMap: the keyboard map could not be read");
    return xkb;
  }

  // The keystroke for `keysym` in the keyboard's map and state of this moment; nothing when no
  // key has it.
  error::Result<std::optional<XkbKeystroke>> plan(KeySym keysym) {
    auto xkb = keyboard_map();
    if (!xkb)
      return xkb.error();
    XkbStateRec state{};
    if (XkbGetState(display_->get(), XkbUseCoreKbd, &state) != Success)
      return display_->fail("XkbGetState: the keyboard state could not be read");
    auto keystroke = plan_keystroke(**xkb, state, keysym, held_, shift_key_of(**xkb));
    if (keystroke) {
      for (SpareKey& spare : spares_) {
        if (spare.code == keystroke->key)
          spare.used = ++uses_;
      }
    }
    return keystroke;
  }

  // The server applies each request before it reads the next, so every state change is in
  // force for the key press that follows it.
  void press(const XkbKeystroke& k) {
    Display* dpy = display_->get();
    for (const std::uint8_t own : k.release)
      XTestFakeKeyEvent(dpy, own, False, CurrentTime);
    if (k.unlatch)
      XkbLatchModifiers(dpy, XkbUseCoreKbd, k.unlatch, 0);
    if (k.lock_mask)
      XkbLockModifiers(dpy, XkbUseCoreKbd, k.lock_mask, k.lock_values);
    if (k.locked_group)
      XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(*k.locked_group));
    if (k.shift)
      XTestFakeKeyEvent(dpy, k.shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, k.key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, k.key, False, CurrentTime);
    if (k.shift)
      XTestFakeKeyEvent(dpy, k.shift, False, CurrentTime);
    if (k.locked_group)
      XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(k.previous_locked_group));
    if (k.lock_mask)
      XkbLockModifiers(dpy, XkbUseCoreKbd, k.lock_mask, k.previous_lock_values);
    for (auto own = k.release.rbegin(); own != k.release.rend(); ++own)
      XTestFakeKeyEvent(dpy, *own, True, CurrentTime);
  }

  // Gives `keysym` to a key without symbols: a free one, else the spare used longest ago.
  error::Result<void> map_spare_key(KeySym keysym) {
    auto xkb = keyboard_map();
    if (!xkb)
      return xkb.error();
    KeyCode code = 0;
    for (unsigned key = (*xkb)->min_key_code; key <= (*xkb)->max_key_code && code == 0; ++key) {
      const bool ours = std::any_of(spares_.begin(), spares_.end(),
                                    [&](const SpareKey& s) { return s.code == key; });
      if (!ours && XkbKeyNumGroups(xkb->get(), key) == 0 && (*xkb)->map->modmap[key] == 0)
        code = static_cast<KeyCode>(key);
    }
    SpareKey* reused = nullptr;
    if (code == 0) {
      if (spares_.empty())
        return display_->fail("no free key code to type with");
      reused =
          &*std::min_element(spares_.begin(), spares_.end(),
                             [](const SpareKey& a, const SpareKey& b) { return a.used < b.used; });
      code = reused->code;
    }
    XChangeKeyboardMapping(display_->get(), code, 1, &keysym, 1);
    if (auto e = display_->check("XChangeKeyboardMapping"); !e)
      return e;
    if (reused)
      *reused = {code, keysym, ++uses_};
    else
      spares_.push_back({code, keysym, ++uses_});
    return {};
  }

  // Takes the symbols off the spare keys again; a key that a new keyboard map has given other
  // symbols since is left alone.
  void restore_spare_keys() {
    if (spares_.empty() || display_->lost())
      return;
    auto xkb = keyboard_map();
    if (!xkb)
      return;
    KeySym none = NoSymbol;
    for (const SpareKey& spare : spares_) {
      const XkbDescRec& map = **xkb;
      const int width =
          XkbKeyNumGroups(&map, spare.code) > 0 ? XkbKeyGroupWidth(&map, spare.code, 0) : 0;
      bool still_ours = false;
      for (int level = 0; level < width; ++level)
        still_ours = still_ours || XkbKeySymEntry(&map, spare.code, level, 0) == spare.keysym;
      if (still_ours)
        XChangeKeyboardMapping(display_->get(), spare.code, 1, &none, 1);
    }
    (void)display_->check("XChangeKeyboardMapping");
  }

  std::unique_ptr<XDisplay> display_;
  // Keys pressed through key() and not released yet, in the order pressed.
  std::vector<KeyCode> held_;
  std::vector<SpareKey> spares_;
  std::uint64_t uses_ = 0;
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
