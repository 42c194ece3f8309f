#include "remote_desktop_core/network/signaling/signaling_message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "remote_desktop_core/json/nlohmann_conversion.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/json/record.hpp"
#include "remote_desktop_core/unicode/utf8.hpp"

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

// The most bytes of a value from the server that a line quotes.
constexpr std::size_t QUOTED_BYTES = 32;

enum class Kept { ascii, utf8 };

// The length of the character at the start of `text` if a line may show it as it is: printable
// ASCII, and with Kept::utf8 any other well-formed UTF-8 character but the C1 controls and the
// line and paragraph separators; 0 otherwise.
std::size_t printable_length(std::string_view text, Kept kept) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x80)
    return byte >= 0x20 && byte != 0x7f ? 1 : 0;
  if (kept == Kept::ascii)
    return 0;
  const std::size_t length = unicode::utf8_sequence_length(text);
  const bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
  const bool separator = text.starts_with("\xe2\x80\xa8") || text.starts_with("\xe2\x80\xa9");
  return c1 || separator ? 0 : length;
}

// `text`'s first QUOTED_BYTES bytes (whole characters) in quotes, `"` and `\` backslashed and
// every byte of what may not be shown as \xNN, so that the line stays one printable line;
// followed by its length when it is longer.
std::string quote_start(std::string_view text, Kept kept) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = printable_length(text.substr(at), kept);
    if (at + std::max<std::size_t>(length, 1) > QUOTED_BYTES)
      break;
    const char c = text[at];
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      ++at;
      continue;
    }
    if (c == '"' || c == '\\')
      out += '\\';
    out.append(text.substr(at, length));
    at += length;
  }
  out += '"';
  if (at < text.size())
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
    return fmt::format("\"from\" не ID пира: {}", quote_start(*message.from, Kept::ascii));
  return std::nullopt;
}

std::string shown_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text.size() <= QUOTED_BYTES) {
    const std::size_t length = printable_length(text.substr(at), Kept::utf8);
    if (length == 0)
      break;
    at += length;
  }
  if (at == text.size())
    return std::string(text);
  return quote_start(text, Kept::utf8);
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

std::optional<std::string> given_reason(const SignalingMessage& message) {
  if (message.payload) {
    if (const json::Object* object = message.payload->if_object()) {
      // A repeated key's last value counts, as for every payload the client reads.
      if (const json::Value* reason = object->find_last("reason")) {
        if (const std::string* text = reason->if_string())
          return *text;
      }
    }
  }
  return std::nullopt;
}

std::string error_reason(const SignalingMessage& message) {
  return given_reason(message).value_or("причина не указана");
}

}  // namespace remote_desktop_core::network::signaling
