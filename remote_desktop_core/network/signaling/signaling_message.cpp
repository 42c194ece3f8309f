#include "remote_desktop_core/network/signaling/signaling_message.hpp"

#include <array>

#include "remote_desktop_core/json/nlohmann_conversion.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/json/record.hpp"

namespace remote_desktop_core::network::signaling {

namespace {

constexpr std::array<std::string_view, 4> FIELDS = {"type", "from", "to", "payload"};
// The array form needs all four elements, null ones included.
constexpr json::RecordForm FORM{"struct SignalingMessage", FIELDS, 4, true};

void optional_string(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

}  // namespace

boost::system::result<std::string, json::WriteError> serialize_signaling_message(
    const SignalingMessage& message) {
  json::Writer writer;
  writer.begin_object().key("type").string(message.type);
  writer.key("from");
  optional_string(writer, message.from);
  writer.key("to");
  optional_string(writer, message.to);
  writer.key("payload");
  if (message.payload) {
    // As a map-backed JSON value holds it: keys unique and sorted.
    writer.value(json::to_nlohmann(*message.payload));
  } else {
    writer.null();
  }
  writer.end_object();
  return std::move(writer).finish();
}

json::ParseResult<SignalingMessage> deserialize_signaling_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return value.error();
  auto record = json::Record::read(*value, FORM);
  if (!record)
    return record.error();

  SignalingMessage message;
  auto type_value = record->require("type");
  if (!type_value)
    return type_value.error();
  auto type = json::read_string(**type_value);
  if (!type)
    return type.error();
  message.type = std::move(*type);

  auto from = json::read_optional_string(record->get("from"));
  if (!from)
    return from.error();
  message.from = std::move(*from);
  auto to = json::read_optional_string(record->get("to"));
  if (!to)
    return to.error();
  message.to = std::move(*to);

  if (const json::Value* payload = record->get("payload"); payload && !payload->is_null()) {
    if (auto in_range = json::check_number_range(*payload); !in_range)
      return in_range.error();
    message.payload = *payload;
  }
  return message;
}

std::string error_reason(const SignalingMessage& message) {
  if (message.payload) {
    if (const json::Object* object = message.payload->if_object()) {
      // A repeated key's last value counts, as for every payload the client reads.
      if (const json::Value* reason = object->find_last("reason")) {
        if (const std::string* text = reason->if_string())
          return *text;
      }
    }
  }
  return "причина не указана";
}

}  // namespace remote_desktop_core::network::signaling
