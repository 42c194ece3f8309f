#include "remote_desktop_core/unicode/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace remote_desktop_core::unicode {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, StrictCheckAndLossyTextAgreeOnEveryBoundary) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\x7F", true, "\x7F"},
      {"\xC2\x80", true, "\xC2\x80"},                  // U+0080
      {"\xDF\xBF", true, "\xDF\xBF"},                  // U+07FF
      {"\xE0\xA0\x80", true, "\xE0\xA0\x80"},          // U+0800
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF
      {"\xEE\x80\x80", true, "\xEE\x80\x80"},          // U+E000
      {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},          // U+FFFF
      {"\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},  // U+10000
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xD0\x9F\xD1\x80\xD0\xB8", true, "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\xC3\x28", false, FFFD + "("},    // lead without continuation
      {"\x80", false, FFFD},              // lone continuation
      {"\xC0\xAF", false, FFFD + FFFD},  // overlong lead bytes
      {"\xC1\xBF", false, FFFD + FFFD},
      {"\xE0\x80\x80", false, FFFD + FFFD + FFFD},              // overlong three-byte form
      {"\xED\xA0\x80", false, FFFD + FFFD + FFFD},              // surrogate U+D800
      {"\xF0\x80\x80\x80", false, FFFD + FFFD + FFFD + FFFD},  // overlong four-byte
      {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xF5\x80", false, FFFD + FFFD},
      {"\xFF", false, FFFD},
      {"\xE2\x82", false, FFFD},  // truncated at the end: one U+FFFD
      {"\xF0\x9F\x98", false, FFFD},
      {"\xE2\x82x", false, FFFD + "x"},
      {"\xF0\x9F\x98\x80\xF0\x9F", false, "\xF0\x9F\x98\x80" + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(bytes_of(c.bytes)), c.valid);
    EXPECT_EQ(is_valid_utf8(std::string_view(c.bytes)), c.valid);
    EXPECT_EQ(utf8_lossy(bytes_of(c.bytes)), c.lossy);
    // The JSON writer's walk, one well-formed sequence at a time, reaches the end exactly when
    // the whole is valid.
    std::string_view rest = c.bytes;
    while (const std::size_t length = utf8_sequence_length(rest))
      rest.remove_prefix(length);
    EXPECT_EQ(rest.empty(), c.valid);
  }
}

}  // namespace
}  // namespace remote_desktop_core::unicode
