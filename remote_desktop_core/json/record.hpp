#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::json {

// The shape of a record (a struct with named fields) in JSON: an object whose members carry the
// fields by key, or, where accepted, an array that carries them by position in declared order.
// Meant to be a constant next to the record's reader; it must outlive every Record read with it.
struct RecordForm {
  // What is expected, as errors name it: "struct StoredIdentity",
  // "struct variant InputEvent::MouseMove".
  std::string_view expecting;
  // The field names in declared order.
  std::span<const std::string_view> fields;
  // Array form: how many leading elements must be there; the rest may be left off.
  std::size_t required_elements;
  bool accepts_array = true;
};

// Where the value being read came from. Matters only for an array with more elements than the
// record has fields: a streaming reader of text meets the extra element as a syntax fault
// ("trailing characters" at that element), a reader of a value tree as "invalid length N,
// expected fewer elements in array".
enum class Origin { text, value };

// One record's fields picked out of an object or an array. Keeps pointers into the value read.
class Record {
 public:
  // Fails with "invalid type: {found}, expected {expecting}" for another kind of value (an
  // array too, when the form accepts none); "duplicate field `x`" at the second key for a field
  // written twice (other keys may repeat and are skipped unread); "invalid length N, expected
  // {expecting} with {field count} elements" at the closing bracket for a short array; see
  // Origin for a long one.
  static ParseResult<Record> read(const Value& value, const RecordForm& form,
                                  Origin origin = Origin::text);

  // The field's value, or nullptr when the object has no such member or the array ends
  // before it. `field` must be one of the form's names.
  const Value* get(std::string_view field) const;
  // As get(), but absence is "missing field `x`" at the object's closing brace.
  ParseResult<const Value*> require(std::string_view field) const;

 private:
  Record(const Value& value, const RecordForm& form) : value_(&value), form_(&form) {}
  std::size_t index_of(std::string_view field) const;

  const Value* value_;
  const RecordForm* form_;
  std::vector<const Value*> fields_;
};

}  // namespace remote_desktop_core::json
