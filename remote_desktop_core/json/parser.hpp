#pragma once

#include <cstddef>
#include <string_view>

#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::json {

struct ParseOptions {
  // The deepest nesting of arrays and objects accepted, the outermost counting as 1: text that
  // opens one level more fails with "recursion limit exceeded" at that bracket. 127 is
  // serde_json's limit (its counter of 128 refuses the 128th level).
  std::size_t max_depth = 127;
};

// Reads `text` as exactly one JSON value (RFC 8259), strictly: only space, tab, line feed and
// carriage return around tokens; no byte-order mark, comments, NaN or trailing commas; strings
// valid UTF-8 with every escape decoded and no unpaired surrogate; nothing but white space
// after the value; numbers kept as written (a number beyond the range of a double is refused).
// Objects keep every member in order, repeated keys included.
//
// Errors are worded like serde_json's ("EOF while parsing a list", "expected `,` or `}`",
// "trailing characters", "invalid unicode code point", ...) and carry the position of the
// faulty byte; at the end of the text, the column of the last byte (0 for an empty line).
// Parsing is iterative: hostile nesting cannot exhaust the stack.
ParseResult<Value> parse(std::string_view text, ParseOptions options = {});

}  // namespace remote_desktop_core::json
