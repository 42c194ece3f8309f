#include "remote_desktop_core/json/writer.hpp"

#include <cassert>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_core::json {

std::string WriteError::text() const {
  switch (kind) {
    case Kind::invalid_utf8:
      return "string is not valid UTF-8";
    case Kind::number_out_of_range:
      return "number out of range";
  }
  return "";
}

void throw_exception_from_error(const WriteError& error, const boost::source_location&) {
  throw std::logic_error("value() of a failed result: " + error.text());
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) {
  out_.reserve(reserve);
}

void Writer::newline_and_indent() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  if (levels_.empty()) {
    assert(out_.empty() && "a JSON text holds one value");
    return;
  }
  Level& level = levels_.back();
  if (level.object) {
    assert(after_key_ && "a member's value needs its key first");
    after_key_ = false;
    return;
  }
  if (level.count > 0) {
    out_ += ',';
  }
  if (style_ == Style::pretty) {
    newline_and_indent();
  }
  ++level.count;
}

void Writer::open(char bracket, Container container) {
  before_value();
  out_ += bracket;
  levels_.push_back(Level{.object = container == Container::object, .count = 0});
}

void Writer::close(char bracket, Container container) {
  assert(!levels_.empty() && levels_.back().object == (container == Container::object) &&
         !after_key_);
  (void)container;
  const bool had_content = levels_.back().count > 0;
  levels_.pop_back();
  if (style_ == Style::pretty && had_content) {
    newline_and_indent();
  }
  out_ += bracket;
}

Writer& Writer::begin_object() {
  open('{', Container::object);
  return *this;
}

Writer& Writer::end_object() {
  close('}', Container::object);
  return *this;
}

Writer& Writer::begin_array() {
  open('[', Container::array);
  return *this;
}

Writer& Writer::end_array() {
  close(']', Container::array);
  return *this;
}

Writer& Writer::key(std::string_view key) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  if (level.count > 0) {
    out_ += ',';
  }
  if (style_ == Style::pretty) {
    newline_and_indent();
  }
  ++level.count;
  quoted(key);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::number(const Number& value) {
  before_value();
  out_ += value.text();
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  quoted(value);
  return *this;
}

void Writer::quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = unicode::utf8_sequence_length(text.substr(i));
      if (length == 0) {
        if (!error_) {
          error_ = WriteError{WriteError::Kind::invalid_utf8};
        }
        ++i;
        continue;
      }
      out_.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out_ += "\\u00";
          out_ += hex[byte >> 4];
          out_ += hex[byte & 0xF];
        } else {
          out_ += c;
        }
    }
    ++i;
  }
  out_ += '"';
}

Writer& Writer::value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return null();
    case Value::Kind::boolean:
      return boolean(*value.if_bool());
    case Value::Kind::number:
      return number(*value.if_number());
    case Value::Kind::string:
      return string(*value.if_string());
    case Value::Kind::array:
      begin_array();
      for (const Value& element : *value.if_array()) {
        this->value(element);
      }
      return end_array();
    case Value::Kind::object:
      begin_object();
      for (const Member& member : value.if_object()->members()) {
        key(member.key).value(member.value);
      }
      return end_object();
  }
  return *this;
}

Writer& Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return boolean(value.get<bool>());
    case Type::number_integer:
      return number(Number(value.get<std::int64_t>()));
    case Type::number_unsigned:
      return number(Number(value.get<std::uint64_t>()));
    case Type::number_float:
      if (const auto written = Number::from_double(value.get<double>())) {
        return number(*written);
      }
      return null();
    case Type::string:
      return string(value.get_ref<const std::string&>());
    case Type::array:
      begin_array();
      for (const nlohmann::json& element : value) {
        this->value(element);
      }
      return end_array();
    case Type::object:
      begin_object();
      for (auto member = value.begin(); member != value.end(); ++member) {
        key(member.key()).value(member.value());
      }
      return end_object();
    case Type::null:
    case Type::binary:
    case Type::discarded:
      return null();
  }
  return *this;
}

boost::system::result<std::string, WriteError> Writer::finish() && {
  assert(levels_.empty() && !out_.empty() && "finish() needs one complete value");
  if (error_) {
    return *error_;
  }
  return std::move(out_);
}

boost::system::result<std::string, WriteError> write(const Value& value, Style style) {
  return std::move(Writer(style).value(value)).finish();
}

}  // namespace remote_desktop_core::json
