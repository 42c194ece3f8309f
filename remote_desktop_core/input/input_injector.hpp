#pragma once

#include <string>
#include <string_view>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/input/input_event.hpp"

namespace remote_desktop_core::input {

// Injects a peer's input into the local desktop. Held by the sharing session's data-channel
// handler, which may call it from any worker thread; the operations are const because the
// implementation serialises its calls itself. Errors are of the Input kind.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Called for every input event accepted after the password check; ClipboardSet included.
  virtual error::Result<void> inject_event(const InputEvent& event) const = 0;
  virtual error::Result<std::string> get_clipboard_text() const = 0;
  virtual error::Result<void> set_clipboard_text(std::string_view text) const = 0;
};

}  // namespace remote_desktop_core::input
