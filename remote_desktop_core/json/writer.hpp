#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include "remote_desktop_core/json/number.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::json {

// serde_json's two layouts. Compact: no white space at all. Pretty: every member and element
// on a line of its own, indented by two spaces per level, ": " after keys, and "{}" / "[]"
// for empty containers.
enum class Style { compact, pretty };

// Why the writer refused its input.
struct WriteError {
  enum class Kind { invalid_utf8, number_out_of_range };
  Kind kind;

  // "string is not valid UTF-8"; "number out of range".
  std::string text() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

[[noreturn]] void throw_exception_from_error(const WriteError& error,
                                             const boost::source_location& location);

// Builds one JSON text in the order of the calls. Strings are written as serde_json writes
// them: '"' and '\' escaped, U+0008/9/A/C/D as \b \t \n \f \r, other control characters as
// \u00xx (lower-case hex), everything else ('/', U+007F, non-ASCII) as its UTF-8 bytes. A string
// or key that is not valid UTF-8 makes finish() fail. Inside an object, key() comes before
// each value; the calls must nest properly (checked by assertions).
class Writer {
 public:
  explicit Writer(Style style = Style::compact, std::size_t reserve = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool value);
  Writer& number(const Number& value);
  Writer& string(std::string_view value);
  // A whole tree. Members in their stored order (a Value's as read, repeats included;
  // nlohmann::json's sorted by key); nlohmann floats in serde_json's double form, NaN and
  // infinities as null; binary and discarded nlohmann values as null.
  Writer& value(const Value& value);
  Writer& value(const nlohmann::json& value);

  // The text, or the first fault met.
  boost::system::result<std::string, WriteError> finish() &&;

 private:
  enum class Container { object, array };
  struct Level {
    bool object;
    std::size_t count;
  };

  void before_value();
  void open(char bracket, Container container);
  void close(char bracket, Container container);
  void newline_and_indent();
  void quoted(std::string_view text);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<WriteError> error_;
};

// A value tree as text in the given style.
boost::system::result<std::string, WriteError> write(const Value& value,
                                                     Style style = Style::compact);

}  // namespace remote_desktop_core::json
