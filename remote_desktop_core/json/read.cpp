#include "remote_desktop_core/json/read.hpp"

#include <fmt/format.h>

namespace remote_desktop_core::json {
namespace {

// A string quoted the way Rust's Debug shows it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_out_of_range(const Value& value) {
  const Number* number = value.if_number();
  return number != nullptr && !number->as_double();
}

ParseError number_out_of_range(Position where) {
  return ParseError("number out of range", where);
}

// The first number beyond a double's range in the tree, depth first in document order.
const Value* find_out_of_range(const Value& value) {
  if (is_out_of_range(value)) {
    return &value;
  }
  if (const Array* array = value.if_array()) {
    for (const Value& element : *array) {
      if (const Value* found = find_out_of_range(element)) {
        return found;
      }
    }
  } else if (const Object* object = value.if_object()) {
    for (const Member& member : object->members()) {
      if (const Value* found = find_out_of_range(member.value)) {
        return found;
      }
    }
  }
  return nullptr;
}

}  // namespace

ParseResult<void> check_number_range(const Value& value) {
  if (const Value* found = find_out_of_range(value)) {
    return number_out_of_range(found->position());
  }
  return {};
}

std::string unexpected(const Value& found) {
  switch (found.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return *found.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: {
      const Number& number = *found.if_number();
      if (number.is_integer()) {
        return fmt::format("integer `{}`", number.text());
      }
      // Only a number within a double's range reaches here (see invalid_type).
      return fmt::format("floating point `{}`", format_double(number.as_double().value_or(0.0)));
    }
    case Value::Kind::string:
      return "string " + debug_quoted(*found.if_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "";
}

ParseError invalid_type(const Value& found, std::string_view expected) {
  if (is_out_of_range(found)) {
    return number_out_of_range(found.position());
  }
  return invalid_type(unexpected(found), expected, found.position());
}

ParseError invalid_type(std::string_view found, std::string_view expected, Position where) {
  return ParseError(fmt::format("invalid type: {}, expected {}", found, expected), where);
}

ParseError invalid_value(const Value& found, std::string_view expected) {
  if (is_out_of_range(found)) {
    return number_out_of_range(found.position());
  }
  return invalid_value(unexpected(found), expected, found.position());
}

ParseError invalid_value(std::string_view found, std::string_view expected, Position where) {
  return ParseError(fmt::format("invalid value: {}, expected {}", found, expected), where);
}

ParseError invalid_length(std::size_t length, std::string_view expected, Position where) {
  return ParseError(fmt::format("invalid length {}, expected {}", length, expected), where);
}

ParseError missing_field(std::string_view field, Position where) {
  return ParseError(fmt::format("missing field `{}`", field), where);
}

ParseError duplicate_field(std::string_view field, Position where) {
  return ParseError(fmt::format("duplicate field `{}`", field), where);
}

ParseError unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                           Position where) {
  std::string allowed;
  switch (expected.size()) {
    case 0:
      allowed = "there are no variants";
      break;
    case 1:
      allowed = fmt::format("expected `{}`", expected[0]);
      break;
    case 2:
      allowed = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
      break;
    default:
      allowed = "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        allowed += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
      }
  }
  return ParseError(fmt::format("unknown variant `{}`, {}", found, allowed), where);
}

ParseError trailing_characters(Position where) {
  return ParseError("trailing characters", where);
}

std::string integer_name(bool is_signed, std::size_t bits) {
  return fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
}

ParseResult<std::string> read_string(const Value& value) {
  if (const std::string* text = value.if_string()) {
    return *text;
  }
  return invalid_type(value, "a string");
}

ParseResult<std::optional<std::string>> read_optional_string(const Value* value) {
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  auto text = read_string(*value);
  if (!text) {
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

ParseResult<bool> read_bool(const Value& value) {
  if (const bool* flag = value.if_bool()) {
    return *flag;
  }
  return invalid_type(value, "a boolean");
}

ParseResult<const Array*> read_array(const Value& value, std::string_view expected) {
  if (const Array* array = value.if_array()) {
    return array;
  }
  return invalid_type(value, expected);
}

ParseResult<const Object*> read_object(const Value& value, std::string_view expected) {
  if (const Object* object = value.if_object()) {
    return object;
  }
  return invalid_type(value, expected);
}

}  // namespace remote_desktop_core::json
