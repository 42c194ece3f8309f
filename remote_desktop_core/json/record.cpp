#include "remote_desktop_core/json/record.hpp"

#include <cassert>

#include <fmt/format.h>

#include "remote_desktop_core/json/read.hpp"

namespace remote_desktop_core::json {

ParseResult<Record> Record::read(const Value& value, const RecordForm& form, Origin origin) {
  Record record(value, form);
  const std::size_t count = form.fields.size();
  if (const Object* object = value.if_object()) {
    record.fields_.assign(count, nullptr);
    for (const Member& member : object->members()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (member.key != form.fields[i]) {
          continue;
        }
        if (record.fields_[i] != nullptr) {
          return duplicate_field(member.key, member.key_position);
        }
        record.fields_[i] = &member.value;
      }
    }
    return record;
  }
  const Array* array = value.if_array();
  if (array == nullptr || !form.accepts_array) {
    return invalid_type(value, form.expecting);
  }
  if (array->size() < form.required_elements) {
    return invalid_length(array->size(), fmt::format("{} with {} elements", form.expecting, count),
                          value.end_position());
  }
  if (array->size() > count) {
    if (origin == Origin::text) {
      return trailing_characters((*array)[count].position());
    }
    return invalid_length(array->size(), "fewer elements in array", value.end_position());
  }
  record.fields_.assign(count, nullptr);
  for (std::size_t i = 0; i < array->size(); ++i) {
    record.fields_[i] = &(*array)[i];
  }
  return record;
}

std::size_t Record::index_of(std::string_view field) const {
  for (std::size_t i = 0; i < form_->fields.size(); ++i) {
    if (form_->fields[i] == field) {
      return i;
    }
  }
  assert(false && "field not in the record's form");
  return 0;
}

const Value* Record::get(std::string_view field) const {
  return fields_[index_of(field)];
}

ParseResult<const Value*> Record::require(std::string_view field) const {
  if (const Value* found = get(field)) {
    return found;
  }
  return missing_field(field, value_->end_position());
}

}  // namespace remote_desktop_core::json
