#include "remote_desktop_core/json/value.hpp"

#include "remote_desktop_core/json/read.hpp"

namespace remote_desktop_core::json {

Object::Object() = default;
Object::Object(std::initializer_list<Member> members) : members_(members) {}
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

void Object::add(std::string key, Value value, Position key_position) {
  members_.push_back(Member{std::move(key), std::move(value), key_position});
}

ParseResult<const Value*> Object::find_unique(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& member : members_) {
    if (member.key != key) {
      continue;
    }
    if (found != nullptr) {
      return duplicate_field(key, member.key_position);
    }
    found = &member.value;
  }
  return found;
}

const Value* Object::find_last(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) {
      return &it->value;
    }
  }
  return nullptr;
}

}  // namespace remote_desktop_core::json
