// Any bytes from the server: the reader either refuses them with a positioned error, or gives
// a message that writes to text which reads back to the same type, from and to, and writes
// again to the same bytes; only a payload number beyond a double is refused by the writer. The
// peer-ID check passes only peer IDs as the sender of a request, offer or answer, and
// describes what it refuses in one short printable line, as the type and the reason are shown.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace signaling = remote_desktop_core::network::signaling;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = signaling::deserialize_signaling_message(text);
  if (!message) {
    check(message.error().line >= 1 && !message.error().description.empty());
    return 0;
  }
  check(!message->payload || !message->payload->is_null());
  const auto fault = signaling::peer_id_fault(*message);
  if (fault) {
    check(fault->size() <= 200 && fault->find('\n') == std::string::npos);
  } else if (message->type == "connect-request" || message->type == "offer" ||
             message->type == "answer") {
    check(!message->from || signaling::is_peer_id(*message->from));
  }
  (void)signaling::error_reason(*message);
  // What a line shows of the server's type and reason is short and one line.
  for (const auto& said : {message->type, signaling::given_reason(*message).value_or("")}) {
    const std::string shown = signaling::shown_text(said);
    check(shown.size() <= 200 && shown.find('\n') == std::string::npos &&
          shown.find('\r') == std::string::npos);
  }
  const auto written = signaling::serialize_signaling_message(*message);
  if (!written) {
    check(message->payload && !remote_desktop_core::json::check_number_range(*message->payload));
    return 0;
  }
  check(written->starts_with("{\"type\":"));
  const auto again = signaling::deserialize_signaling_message(*written);
  check(again.has_value());
  check(again->type == message->type && again->from == message->from && again->to == message->to);
  check(again->payload.has_value() == message->payload.has_value());
  check(signaling::serialize_signaling_message(*again).value() == *written);
  return 0;
}
