#include "remote_desktop_core/json/nlohmann_conversion.hpp"

namespace remote_desktop_core::json {
namespace {

nlohmann::json number_to_nlohmann(const Number& number) {
  if (number.is_integer()) {
    if (number.text().front() == '-') {
      if (const auto value = number.as_i64()) {
        return *value;
      }
    } else if (const auto value = number.as_u64()) {
      return *value;
    }
  }
  if (const auto value = number.as_double()) {
    return *value;
  }
  return nullptr;
}

}  // namespace

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return nullptr;
    case Value::Kind::boolean:
      return *value.if_bool();
    case Value::Kind::number:
      return number_to_nlohmann(*value.if_number());
    case Value::Kind::string:
      return *value.if_string();
    case Value::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& element : *value.if_array()) {
        out.push_back(to_nlohmann(element));
      }
      return out;
    }
    case Value::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& member : value.if_object()->members()) {
        out[member.key] = to_nlohmann(member.value);
      }
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<std::int64_t>();
    case Type::number_unsigned:
      return value.get<std::uint64_t>();
    case Type::number_float:
      if (auto number = Number::from_double(value.get<double>())) {
        return std::move(*number);
      }
      return nullptr;
    case Type::string:
      return value.get<std::string>();
    case Type::array: {
      Array out;
      out.reserve(value.size());
      for (const nlohmann::json& element : value) {
        out.push_back(from_nlohmann(element));
      }
      return out;
    }
    case Type::object: {
      Object out;
      for (auto member = value.begin(); member != value.end(); ++member) {
        out.add(member.key(), from_nlohmann(member.value()));
      }
      return out;
    }
    case Type::null:
    case Type::binary:
    case Type::discarded:
      return nullptr;
  }
  return nullptr;
}

}  // namespace remote_desktop_core::json
