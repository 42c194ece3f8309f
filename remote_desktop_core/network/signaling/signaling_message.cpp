#include "remote_desktop_core/network/signaling/signaling_message.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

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

// The most bytes of a value from the server that a log line quotes.
constexpr std::size_t QUOTED_BYTES = 32;

// `text`'s first QUOTED_BYTES bytes in quotes, escaped so that the line stays one printable line.
std::string quote_start(std::string_view text) {
  std::string out = "\"";
  for (const char c : text.substr(0, QUOTED_BYTES)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  out += '"';
  if (text.size() > QUOTED_BYTES)
    out += fmt::format("… ({} байт)", text.size());
  return out;
}

}  // namespace

bool is_peer_id(std::string_view text) {
  if (text.size() != 11)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 3 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
      return false;
  }
  return true;
}

std::optional<std::string> peer_id_fault(const SignalingMessage& message) {
  namespace types = signaling_message_type;
  const bool from_read = message.type == types::CONNECT_REQUEST || message.type == types::OFFER ||
                         message.type == types::ANSWER;
  if (from_read && message.from && !is_peer_id(*message.from))
    return fmt::format("\"from\" не ID пира: {}", quote_start(*message.from));
  return std::nullopt;
}

boost::system::result<std::string, json::WriteError> serialize_signaling_message(
    const SignalingMessage& message) {
  json::Writer writer;
  writer.begin_object().key("type").string(message.type);
  writer.key("from");
  optional_string(writer, message.from);
  writer.key("to");
  optional_string(writer, message.to);
  writer.key("payload");
  if (message.payload && !json::check_number_range(*message.payload))
    return json::WriteError{json::WriteError::Kind::number_out_of_range};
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

  if (const json::Value* payload = record->get("payload"); payload && !payload->is_null())
    message.payload = *payload;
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
