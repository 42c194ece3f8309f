#include "remote_desktop_core/json/parse_error.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace remote_desktop_core::json {

std::string ParseError::text() const {
  if (line == 0) {
    return description;
  }
  return fmt::format("{} at line {} column {}", description, line, column);
}

void throw_exception_from_error(const ParseError& error, const boost::source_location&) {
  throw std::logic_error("value() of a failed result: " + error.text());
}

}  // namespace remote_desktop_core::json
