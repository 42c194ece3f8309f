#pragma once

#include <string>

#include <boost/system/result.hpp>

#include "remote_desktop_core/json/position.hpp"

namespace remote_desktop_core::json {

// A fault found while reading JSON text or a value tree: what is wrong, and where.
// `description` has no position in it (the form a reader of an already parsed value reports);
// text() appends " at line L column C" when the position is known.
struct ParseError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  ParseError() = default;
  // Always with a position (an empty one for none): boost::system::result<std::string, E>
  // needs an E that cannot be made from a string alone.
  ParseError(std::string description_, Position where)
      : description(std::move(description_)), line(where.line), column(where.column) {}

  Position position() const { return {line, column}; }
  std::string text() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = boost::system::result<T, ParseError>;

// Lets boost::system::result report `value()` on an error (a programming fault).
[[noreturn]] void throw_exception_from_error(const ParseError& error,
                                             const boost::source_location& location);

}  // namespace remote_desktop_core::json
