#pragma once

#include <string>
#include <string_view>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::input {

// The system clipboard's text. A failed call's error detail is the platform's own text. Safe to
// call from several threads at once; a call may block briefly while the clipboard is busy.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual error::Result<std::string> get_text() = 0;
  // Replaces the clipboard's contents with `text` (UTF-8).
  virtual error::Result<void> set_text(std::string_view text) = 0;
};

}  // namespace remote_desktop_core::input
