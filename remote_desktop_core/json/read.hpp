#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/value.hpp"

// Typed reading of value trees for the record readers, with serde-style error wording. An
// error about a value is placed where that value starts (see each function for the others);
// a value without a position gives an error without one.
namespace remote_desktop_core::json {

// What was found, as serde words it: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`" (fractional numbers in serde_json's double form), "string \"a\\\"b\"" (quoted and
// escaped), "sequence", "map".
std::string unexpected(const Value& found);

// Whether every number in a value kept whole fits a double; otherwise "number out of range" at
// the first that is beyond one. For where such a value is converted (written out again): the
// text reader itself keeps numbers of any size, so that what nobody reads passes whatever its
// number.
ParseResult<void> check_number_range(const Value& value);

// "invalid type: {found}, expected {expected}"; "number out of range" where `found` is a
// number beyond a double's range (its value would be needed to name it).
ParseError invalid_type(const Value& found, std::string_view expected);
ParseError invalid_type(std::string_view found, std::string_view expected, Position where);
// "invalid value: {found}, expected {expected}"; as invalid_type for a number beyond a double.
ParseError invalid_value(const Value& found, std::string_view expected);
ParseError invalid_value(std::string_view found, std::string_view expected, Position where);
// "invalid length {length}, expected {expected}".
ParseError invalid_length(std::size_t length, std::string_view expected, Position where);
// "missing field `{field}`".
ParseError missing_field(std::string_view field, Position where);
// "duplicate field `{field}`".
ParseError duplicate_field(std::string_view field, Position where);
// "unknown variant `{found}`, expected one of `A`, `B`, `C`" (or "expected `A` or `B`",
// "expected `A`", "there are no variants").
ParseError unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                           Position where);
// "trailing characters".
ParseError trailing_characters(Position where);

// serde's name of an integer type: "i32", "u64", ...
std::string integer_name(bool is_signed, std::size_t bits);

// A JSON string; otherwise "invalid type: ..., expected a string".
ParseResult<std::string> read_string(const Value& value);
// No value for nullptr (member absent) or JSON null, else as read_string.
ParseResult<std::optional<std::string>> read_optional_string(const Value* value);
// true or false; otherwise "..., expected a boolean".
ParseResult<bool> read_bool(const Value& value);
// An array or an object; otherwise "invalid type: ..., expected {expected}".
ParseResult<const Array*> read_array(const Value& value, std::string_view expected = "a sequence");
ParseResult<const Object*> read_object(const Value& value, std::string_view expected = "a map");

// A number written as an integer that fits T. A fractional number or another kind is
// "invalid type: floating point `1.0`, expected i32"; an integer outside T's range is
// "invalid value: integer `2147483648`, expected i32".
template <std::integral T>
requires(!std::same_as<T, bool>) ParseResult<T> read_integer(const Value& value) {
  const std::string expected =
      integer_name(std::numeric_limits<T>::is_signed,
                   std::numeric_limits<T>::digits + std::numeric_limits<T>::is_signed);
  const Number* number = value.if_number();
  if (number == nullptr || !number->is_integer()) {
    return invalid_type(value, expected);
  }
  if (const std::optional<T> result = number->as<T>()) {
    return *result;
  }
  return invalid_value(value, expected);
}

}  // namespace remote_desktop_core::json
