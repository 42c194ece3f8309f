#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace remote_desktop_core::error {

// The order is part of the type: it is the order of the kinds' texts.
enum class ErrorKind : std::uint8_t {
  Capture,
  Encoding,
  Decoding,
  Network,
  Input,
  Connection,
  Signaling,
  Auth,
  Io,
};

// The single error of the core. A kind and a detail; its text is the kind's prefix followed by
// the detail unchanged. The Io kind carries an operating-system error value whose description
// is the system's message followed by the code, or a fixed description for errors without one.
class CoreError {
 public:
  static CoreError capture(std::string detail) { return {ErrorKind::Capture, std::move(detail)}; }
  static CoreError encoding(std::string detail) { return {ErrorKind::Encoding, std::move(detail)}; }
  static CoreError decoding(std::string detail) { return {ErrorKind::Decoding, std::move(detail)}; }
  static CoreError network(std::string detail) { return {ErrorKind::Network, std::move(detail)}; }
  static CoreError input(std::string detail) { return {ErrorKind::Input, std::move(detail)}; }
  static CoreError connection(std::string detail) {
    return {ErrorKind::Connection, std::move(detail)};
  }
  static CoreError signaling(std::string detail) {
    return {ErrorKind::Signaling, std::move(detail)};
  }
  static CoreError auth(std::string detail) { return {ErrorKind::Auth, std::move(detail)}; }
  // An I/O error that comes with a system error code.
  static CoreError io(std::error_code code);
  // An I/O error without a code (for example a file that is not valid UTF-8).
  static CoreError io_without_code(std::string description);

  ErrorKind kind() const { return kind_; }
  // The detail as it fills the placeholder of the kind's text.
  const std::string& detail() const { return detail_; }
  // The system error of an Io error made from a code; empty otherwise.
  std::error_code io_code() const { return code_; }

  std::string text() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  // boost::system::result needs a default-constructed error internally; nothing else may.
  template <class, class>
  friend class boost::system::result;
  CoreError() : kind_(ErrorKind::Io) {}
  CoreError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::error_code code_;
};

// Writes the error's text to the sink; reports only whether the sink accepted it.
bool fmt_core_error(const CoreError& error, std::ostream& sink);

std::ostream& operator<<(std::ostream& out, const CoreError& error);

// Result of a fallible core operation. Errors are values: `value()` on an error is a
// programming fault.
template <class T>
using Result = boost::system::result<T, CoreError>;

// Lets boost::system::result report `value()` on an error.
[[noreturn]] void throw_exception_from_error(const CoreError& error,
                                             const boost::source_location& location);

}  // namespace remote_desktop_core::error

template <>
struct fmt::formatter<remote_desktop_core::error::CoreError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const remote_desktop_core::error::CoreError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
