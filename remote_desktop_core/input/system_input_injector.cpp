#include "remote_desktop_core/input/system_input_injector.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace remote_desktop_core::input {
namespace {

using error::CoreError;

CoreError failed(std::string_view what, const CoreError& platform) {
  return CoreError::input(fmt::format("{}: {}", what, platform.detail()));
}

struct ModifierKey {
  bool Modifiers::*held;
  Key key;
  std::string_view press_failure;
  std::string_view release_failure;
};

// Pressed in this order, released in the reverse order.
constexpr ModifierKey MODIFIER_ORDER[] = {
    {&Modifiers::ctrl, Key::Control, "Failed to press Ctrl", "Failed to release Ctrl"},
    {&Modifiers::alt, Key::Alt, "Failed to press Alt", "Failed to release Alt"},
    {&Modifiers::shift, Key::Shift, "Failed to press Shift", "Failed to release Shift"},
    {&Modifiers::meta, Key::Meta, "Failed to press Meta", "Failed to release Meta"},
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::int32_t wheel_amount(std::int32_t delta) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::int64_t{delta} * 120, MIN, MAX));
}

SystemInputInjector::SystemInputInjector(std::unique_ptr<InputPlatform> platform,
                                         std::unique_ptr<Clipboard> clipboard)
    : platform_(std::move(platform)), clipboard_(std::move(clipboard)) {}

SystemInputInjector::~SystemInputInjector() {
  // Failures here are left alone: there is no later chance, and no caller to tell.
  std::lock_guard lock(mutex_);
  for (std::size_t b = 0; b < held_buttons_.size(); ++b) {
    if (held_buttons_[b])
      (void)platform_->button(static_cast<MouseButton>(b), Press::up);
  }
  for (auto key = held_keys_.rbegin(); key != held_keys_.rend(); ++key) {
    (void)platform_->key(*key, Press::up);
  }
}

error::Result<void> SystemInputInjector::inject_event(const InputEvent& event) const {
  return std::visit(Overloaded{
                        [&](const MouseMove& e) { return move(e.x, e.y); },
                        [&](const MouseDown& e) -> error::Result<void> {
                          if (auto moved = move(e.x, e.y); !moved)
                            return moved;
                          return press_button(e.button, Press::down, "Mouse down failed");
                        },
                        [&](const MouseUp& e) -> error::Result<void> {
                          if (auto moved = move(e.x, e.y); !moved)
                            return moved;
                          return press_button(e.button, Press::up, "Mouse up failed");
                        },
                        [&](const MouseWheel& e) { return wheel(e.delta); },
                        [&](const KeyDown& e) { return key_down(e); },
                        [&](const KeyUp& e) { return key_up(e); },
                        [&](const ClipboardSet& e) { return set_clipboard_text(e.text); },
                    },
                    event);
}

error::Result<void> SystemInputInjector::move(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mutex_);
  if (auto r = platform_->move_pointer(x, y); !r)
    return failed("Mouse move failed", r.error());
  return {};
}

error::Result<void> SystemInputInjector::press_button(MouseButton button, Press press,
                                                      const char* failure) const {
  std::lock_guard lock(mutex_);
  if (auto r = platform_->button(button, press); !r)
    return failed(failure, r.error());
  held_buttons_[static_cast<std::size_t>(button)] = press == Press::down;
  return {};
}

error::Result<void> SystemInputInjector::press_key(Key key, Press press,
                                                   std::string_view failure) const {
  std::lock_guard lock(mutex_);
  if (auto r = platform_->key(key, press); !r)
    return failed(failure, r.error());
  const bool down = press == Press::down;
  auto held = std::find(held_keys_.begin(), held_keys_.end(), key);
  if (down && held == held_keys_.end())
    held_keys_.push_back(key);
  if (!down && held != held_keys_.end())
    held_keys_.erase(held);
  return {};
}

error::Result<void> SystemInputInjector::wheel(std::int32_t delta) const {
  std::lock_guard lock(mutex_);
  if (auto r = platform_->wheel(wheel_amount(delta)); !r)
    return failed("Scroll failed", r.error());
  return {};
}

error::Result<void> SystemInputInjector::type(std::string_view text) const {
  std::lock_guard lock(mutex_);
  if (auto r = platform_->type_text(text); !r)
    return failed("Text input failed", r.error());
  return {};
}

bool SystemInputInjector::holds(Key key) const {
  std::lock_guard lock(mutex_);
  return std::find(held_keys_.begin(), held_keys_.end(), key) != held_keys_.end();
}

error::Result<void> SystemInputInjector::release_let_go(const Modifiers& modifiers,
                                                        std::optional<Key> own) const {
  for (auto m = std::rbegin(MODIFIER_ORDER); m != std::rend(MODIFIER_ORDER); ++m) {
    if (!(modifiers.*m->held) && m->key != own && holds(m->key)) {
      if (auto r = press_key(m->key, Press::up, m->release_failure); !r)
        return r;
    }
  }
  return {};
}

error::Result<void> SystemInputInjector::key_down(const KeyDown& event) const {
  const std::optional<Key> modifier = map_modifier_name(event.key);
  if (auto r = release_let_go(event.modifiers, modifier); !r)
    return r;
  // A modifier that is down already (the user holds it, or it is this event's own key) is left
  // as it is: pressing and releasing it around the key would let go of it.
  std::array<bool, std::size(MODIFIER_ORDER)> around{};
  for (std::size_t i = 0; i < around.size(); ++i) {
    const ModifierKey& m = MODIFIER_ORDER[i];
    around[i] = event.modifiers.*m.held && m.key != modifier && !holds(m.key);
  }
  for (std::size_t i = 0; i < around.size(); ++i) {
    if (around[i]) {
      if (auto r = press_key(MODIFIER_ORDER[i].key, Press::down, MODIFIER_ORDER[i].press_failure);
          !r)
        return r;
    }
  }
  if (auto key = modifier ? modifier : map_key_name(event.key)) {
    // A named key, or a modifier key itself, stays down until its KeyUp.
    if (auto r = press_key(*key, Press::down, "Key down failed"); !r)
      return r;
  } else if (event.key.size() == 1) {
    // One byte, so one ASCII character; longer names (a Cyrillic letter too) type nothing.
    if (auto r = type(event.key); !r)
      return r;
  }
  for (std::size_t i = around.size(); i-- > 0;) {
    if (around[i]) {
      if (auto r = press_key(MODIFIER_ORDER[i].key, Press::up, MODIFIER_ORDER[i].release_failure);
          !r)
        return r;
    }
  }
  return {};
}

error::Result<void> SystemInputInjector::key_up(const KeyUp& event) const {
  const std::optional<Key> modifier = map_modifier_name(event.key);
  if (auto r = release_let_go(event.modifiers, modifier); !r)
    return r;
  if (auto key = modifier ? modifier : map_key_name(event.key))
    return press_key(*key, Press::up, "Key up failed");
  return {};
}

error::Result<std::string> SystemInputInjector::get_clipboard_text() const {
  auto text = clipboard_->get_text();
  if (!text)
    return failed("Clipboard get failed", text.error());
  return text;
}

error::Result<void> SystemInputInjector::set_clipboard_text(std::string_view text) const {
  if (auto r = clipboard_->set_text(text); !r)
    return failed("Clipboard set failed", r.error());
  return {};
}

}  // namespace remote_desktop_core::input
