#include "remote_desktop_core/error/core_error.hpp"

#include <stdexcept>

namespace remote_desktop_core::error {
namespace {

std::string_view prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Capture: return "Capture error: ";
    case ErrorKind::Encoding: return "Encoding error: ";
    case ErrorKind::Decoding: return "Decoding error: ";
    case ErrorKind::Network: return "Network error: ";
    case ErrorKind::Input: return "Input error: ";
    case ErrorKind::Connection: return "Connection error: ";
    case ErrorKind::Signaling: return "Signaling error: ";
    case ErrorKind::Auth: return "Ошибка авторизации: ";
    case ErrorKind::Io: return "IO error: ";
  }
  return "";
}

}  // namespace

CoreError CoreError::io(std::error_code code) {
  CoreError error{ErrorKind::Io, fmt::format("{} (os error {})", code.message(), code.value())};
  error.code_ = code;
  return error;
}

CoreError CoreError::io_without_code(std::string description) {
  return {ErrorKind::Io, std::move(description)};
}

std::string CoreError::text() const {
  std::string out{prefix(kind_)};
  out += detail_;
  return out;
}

bool fmt_core_error(const CoreError& error, std::ostream& sink) {
  sink << prefix(error.kind()) << error.detail();
  return static_cast<bool>(sink);
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  fmt_core_error(error, out);
  return out;
}

void throw_exception_from_error(const CoreError& error, const boost::source_location&) {
  throw std::logic_error("value() of a failed result: " + error.text());
}

}  // namespace remote_desktop_core::error
