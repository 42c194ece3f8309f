#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_desktop_core/json/number.hpp"
#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/position.hpp"

namespace remote_desktop_core::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// The members of a JSON object in the order written. A key written twice is kept twice: which
// repeats are faults is the business of the record that reads the object.
class Object {
 public:
  // Member is incomplete here, so everything that touches the vector is defined below it or
  // in value.cpp.
  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  void add(std::string key, Value value, Position key_position = {});

  const std::vector<Member>& members() const { return members_; }
  std::size_t size() const;
  bool empty() const;

  // The value of the member `key`: nullptr when there is none, "duplicate field `key`" at the
  // second occurrence when the key is written more than once.
  ParseResult<const Value*> find_unique(std::string_view key) const;
  // The value of the last member `key` (a repeated key's last value wins), or nullptr.
  const Value* find_last(std::string_view key) const;

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

// One JSON value as read: null, boolean, number, string, array or object. Strings are valid
// UTF-8 when the value comes from the reader. A value read from text records where it starts
// and, for arrays and objects, where its closing bracket is; comparison ignores positions.
// Destruction, comparison and writing recurse once per nesting level.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : content_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T value) : content_(Number(value)) {}
  Value(Number value) : content_(std::move(value)) {}
  Value(std::string value) : content_(std::move(value)) {}
  Value(std::string_view value) : content_(std::string(value)) {}
  Value(const char* value) : content_(std::string(value)) {}
  Value(Array value) : content_(std::move(value)) {}
  Value(Object value) : content_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(content_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  // The content when the value is of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&content_); }
  const Number* if_number() const { return std::get_if<Number>(&content_); }
  const std::string* if_string() const { return std::get_if<std::string>(&content_); }
  const Array* if_array() const { return std::get_if<Array>(&content_); }
  const Object* if_object() const { return std::get_if<Object>(&content_); }
  Array* if_array() { return std::get_if<Array>(&content_); }
  Object* if_object() { return std::get_if<Object>(&content_); }

  // Where the value starts; for an array or object also where its closing bracket is.
  Position position() const { return start_; }
  Position end_position() const { return end_; }
  void set_position(Position start, Position end = {}) {
    start_ = start;
    end_ = end;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.content_ == b.content_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> content_;
  Position start_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  // Where the key's opening quote is.
  Position key_position;

  // Positions are not compared.
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

}  // namespace remote_desktop_core::json
