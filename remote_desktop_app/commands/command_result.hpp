#pragma once

#include <string>
#include <utility>

#include <boost/system/result.hpp>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_app::commands {

// Why a command was refused: the plain text with which the page's call is rejected. Made by
// rejection(); it cannot be made from a text alone, so that a result whose value is a text
// tells the two apart.
class CommandError {
 public:
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

  friend bool operator==(const CommandError&, const CommandError&) = default;
  friend CommandError rejection(std::string text);

 private:
  // boost::system::result needs a default-constructed error internally; nothing else may.
  template <class, class>
  friend class boost::system::result;
  CommandError() = default;
  CommandError(std::string text, int) : text_(std::move(text)) {}

  std::string text_;
};

inline CommandError rejection(std::string text) {
  return CommandError(std::move(text), 0);
}

// What a command body gives back: a value of its answer kind (nothing, a boolean, a text, raw
// bytes) or the text that rejects the call.
template <class T>
using CommandResult = boost::system::result<T, CommandError>;

// A core error as the page receives it: the kind's prefix and the detail.
inline CommandError core_error_text(const remote_desktop_core::error::CoreError& error) {
  return rejection(error.text());
}

// Lets boost::system::result report `value()` on an error (a programming fault).
[[noreturn]] void throw_exception_from_error(const CommandError& error,
                                             const boost::source_location& location);

}  // namespace remote_desktop_app::commands
