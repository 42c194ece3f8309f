#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/json/writer.hpp"

namespace remote_desktop_core::network::signaling {

// The envelope of every message between the client and the signaling server, one per WebSocket
// text message. Absent differs from empty: an absent `from` is written as null, an empty one
// as "". A read message never holds a JSON null payload (null reads as absent).
struct SignalingMessage {
  std::string type;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<json::Value> payload;
  // When the reader took it off the connection; the epoch for a message made here. Not part of
  // the envelope: neither written nor compared.
  std::chrono::steady_clock::time_point received_at{};

  friend bool operator==(const SignalingMessage& a, const SignalingMessage& b) {
    return a.type == b.type && a.from == b.from && a.to == b.to && a.payload == b.payload;
  }
};

// The message types of the protocol. `type` stays text: other types are carried too.
namespace signaling_message_type {
inline constexpr std::string_view REGISTER = "register";
inline constexpr std::string_view ICE_CONFIG = "ice-config";
inline constexpr std::string_view CONNECT_REQUEST = "connect-request";
inline constexpr std::string_view OFFER = "offer";
inline constexpr std::string_view ANSWER = "answer";
inline constexpr std::string_view ERROR = "error";
}  // namespace signaling_message_type

// The compact text {"type":..,"from":..,"to":..,"payload":..}: all four keys in this order,
// absent values as null, the payload's objects with their keys once each (a repeated key's
// last value) in byte order. Fails for a string that is not valid UTF-8, and for a payload
// holding a number beyond a double's range, which has no shortest form to write.
boost::system::result<std::string, json::WriteError> serialize_signaling_message(
    const SignalingMessage& message);

// Reads the object form (members in any order, unknown members skipped, a recognised key twice
// refused) or the array form of exactly four elements [type, from, to, payload]. "type" must be
// a string, "from" and "to" strings or null; nothing but white space may follow; at most 127
// levels of nesting. The payload is carried as read, numbers of any size included: a number's
// range is judged only where its value is taken. The error's text() is the reader's
// description and its position.
json::ParseResult<SignalingMessage> deserialize_signaling_message(std::string_view text);

// Whether `text` is a peer ID in the form this program writes: nine ASCII digits as
// "XXX-XXX-XXX".
bool is_peer_id(std::string_view text);

// What makes `message` unfit for the flows that answer or wait for its sender: the "from" of a
// "connect-request", "offer" or "answer" that is present and no peer ID, described with at most
// its first 32 bytes quoted (bytes other than printable ASCII escaped). Nothing for every other
// message: no flow reads the "from" of the server's own "error" and "ice-config", nor any "to".
std::optional<std::string> peer_id_fault(const SignalingMessage& message);

// A text from the server (a type, a refusal's reason) as a log line or the page shows it:
// unchanged when it is at most 32 bytes of printable characters; otherwise quoted as
// peer_id_fault() quotes, at most 32 bytes with the length, but with the characters beyond ASCII
// kept, so that a reason in any language stays readable.
std::string shown_text(std::string_view text);

// The payload's "reason" string of an "error" message, if it has one.
std::optional<std::string> given_reason(const SignalingMessage& message);

// The refusal reason of an "error" message: the payload's "reason" string, or
// "причина не указана" when there is none.
std::string error_reason(const SignalingMessage& message);

}  // namespace remote_desktop_core::network::signaling
