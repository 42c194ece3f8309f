#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "remote_desktop_core/input/clipboard.hpp"
#include "remote_desktop_core/input/input_injector.hpp"
#include "remote_desktop_core/input/input_platform.hpp"

namespace remote_desktop_core::input {

// Applies a peer's input events to the local desktop through the platform's synthetic input, and
// writes and reads the clipboard.
//
// Every platform call is made under an internal lock taken just before it and let go right
// after, so one event may take the lock several times; the clipboard calls take no lock of the
// injector's. The first failing step ends an event with its error and leaves the earlier steps
// in place: a modifier pressed before a failure stays down.
//
// A modifier key's own KeyDown ("Shift", "Control"...) presses it and leaves it down until its
// KeyUp, so that the pointer and wheel events meanwhile reach the desktop with the modifier
// held (Shift+click, Ctrl+drag, Ctrl+wheel). While it is down, key events that have its flag
// set leave it down instead of pressing and releasing it around their key. A key event whose
// flags say that a modifier held this way is up releases it first: its KeyUp went elsewhere
// (the viewer's page lost the focus while it was down).
//
// The injector remembers what it holds down. Releasing it releases every mouse button and then
// every key (in the reverse order of pressing) that it still holds, so a session that ends
// mid-drag or after a KeyDown without its KeyUp leaves nothing held on the desktop.
class SystemInputInjector final : public InputInjector {
 public:
  SystemInputInjector(std::unique_ptr<InputPlatform> platform,
                      std::unique_ptr<Clipboard> clipboard);
  ~SystemInputInjector() override;
  SystemInputInjector(const SystemInputInjector&) = delete;
  SystemInputInjector& operator=(const SystemInputInjector&) = delete;

  error::Result<void> inject_event(const InputEvent& event) const override;
  // Detail "Clipboard get failed: {}".
  error::Result<std::string> get_clipboard_text() const override;
  // Detail "Clipboard set failed: {}".
  error::Result<void> set_clipboard_text(std::string_view text) const override;

 private:
  error::Result<void> move(std::int32_t x, std::int32_t y) const;
  error::Result<void> press_button(MouseButton button, Press press, const char* failure) const;
  error::Result<void> press_key(Key key, Press press, std::string_view failure) const;
  bool holds(Key key) const;
  // Releases the held modifiers whose flags `modifiers` clears, `own` (the event's key) aside.
  error::Result<void> release_let_go(const Modifiers& modifiers, std::optional<Key> own) const;
  error::Result<void> key_down(const KeyDown& event) const;
  error::Result<void> key_up(const KeyUp& event) const;
  error::Result<void> wheel(std::int32_t delta) const;
  error::Result<void> type(std::string_view text) const;

  mutable std::mutex mutex_;
  std::unique_ptr<InputPlatform> platform_;
  std::unique_ptr<Clipboard> clipboard_;
  // Under mutex_: what the platform reported pressed and not yet released.
  mutable std::array<bool, 3> held_buttons_{};
  mutable std::vector<Key> held_keys_;
};

// The wheel amount of `delta` notches, 120 each, clamped to the signed 32-bit range.
std::int32_t wheel_amount(std::int32_t delta);

// Creates the platform's injector: synthetic input and clipboard on a desktop of their own
// connection. Error detail "Failed to create the input simulator: {}".
error::Result<std::unique_ptr<SystemInputInjector>> create_input_injector();

}  // namespace remote_desktop_core::input
