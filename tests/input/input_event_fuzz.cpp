// Any bytes from a peer: the data-channel reader refuses them with a positioned error or gives
// an event that writes to text reading back to the same event. Whatever the parsed-value
// reader accepts, the data-channel reader accepts as the same event.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace input = remote_desktop_core::input;
namespace json = remote_desktop_core::json;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_bytes = input::deserialize_input_event(text);
  if (from_bytes) {
    const auto written = input::serialize_input_event(*from_bytes);
    check(!written.empty());
    const auto again = input::deserialize_input_event(std::string_view(written));
    check(again.has_value() && *again == *from_bytes);
    check(input::serialize_input_event(*again) == written);
  } else {
    check(from_bytes.error().line >= 1 && !from_bytes.error().description.empty());
  }
  if (const auto value = json::parse(text)) {
    const auto from_value = input::deserialize_input_event(*value);
    if (from_value) {
      check(from_bytes.has_value() && *from_bytes == *from_value);
    } else {
      check(from_value.error().line == 0 && !from_value.error().description.empty());
    }
  }
  return 0;
}
