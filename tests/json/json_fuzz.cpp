// Any bytes: the reader either refuses them with a positioned error or gives a value that
// writes, in both styles, to text that reads back to the same value and writes again to the
// same bytes; the nlohmann conversion is stable after one round.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_desktop_core/json/nlohmann_conversion.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/record.hpp"
#include "remote_desktop_core/json/writer.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace json = remote_desktop_core::json;

namespace {

using fuzz::check;

constexpr std::string_view FIELDS[] = {"type", "from", "to", "payload"};
constexpr json::RecordForm FORM{"struct SignalingMessage", FIELDS, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  if (!value) {
    check(value.error().line >= 1 && !value.error().description.empty());
    return 0;
  }
  for (const json::Style style : {json::Style::compact, json::Style::pretty}) {
    const auto written = json::write(*value, style);
    check(written.has_value());
    const auto again = json::parse(*written);
    check(again.has_value() && *again == *value);
    check(json::write(*again, style).value() == *written);
  }
  for (const json::Origin origin : {json::Origin::text, json::Origin::value}) {
    if (const auto record = json::Record::read(*value, FORM, origin)) {
      (void)record->require("type");
    }
  }
  const nlohmann::json dom = json::to_nlohmann(*value);
  check(json::to_nlohmann(json::from_nlohmann(dom)) == dom);
  return 0;
}
