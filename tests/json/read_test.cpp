#include "remote_desktop_core/json/read.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::json {
namespace {

using namespace std::string_literals;

Value read_text(const std::string& text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error().text();
  return value ? std::move(*value) : Value();
}

// The error text of a typed read, or "ok".
template <class T>
std::string outcome(const ParseResult<T>& result) {
  return result ? "ok" : result.error().text();
}

struct ReadCase {
  const char* text;
  std::function<std::string(const Value&)> read;
  std::string outcome;
};

TEST(ReadTest, TypedReadsNameWhatWasFoundAndWhatWasExpected) {
  const auto i32 = [](const Value& v) { return outcome(read_integer<std::int32_t>(v)); };
  const auto u32 = [](const Value& v) { return outcome(read_integer<std::uint32_t>(v)); };
  const auto u64 = [](const Value& v) { return outcome(read_integer<std::uint64_t>(v)); };
  const auto string = [](const Value& v) { return outcome(read_string(v)); };
  const auto boolean = [](const Value& v) { return outcome(read_bool(v)); };
  const auto array = [](const Value& v) { return outcome(read_array(v)); };
  const auto object = [](const Value& v) { return outcome(read_object(v, "struct Modifiers")); };
  const ReadCase cases[] = {
      {"-2147483648", i32, "ok"},
      {"2147483647", i32, "ok"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
      {"99999999999999999999999", i32,
       "invalid value: integer `99999999999999999999999`, expected i32 at line 1 column 1"},
      {"1.0", i32, "invalid type: floating point `1.0`, expected i32 at line 1 column 1"},
      {" 1e3", i32, "invalid type: floating point `1000.0`, expected i32 at line 1 column 2"},
      {"-0.5E-1", i32, "invalid type: floating point `-0.05`, expected i32 at line 1 column 1"},
      {"\"5\"", i32, "invalid type: string \"5\", expected i32 at line 1 column 1"},
      {"null", i32, "invalid type: null, expected i32 at line 1 column 1"},
      {"true", i32, "invalid type: boolean `true`, expected i32 at line 1 column 1"},
      {"[1]", i32, "invalid type: sequence, expected i32 at line 1 column 1"},
      {"{}", i32, "invalid type: map, expected i32 at line 1 column 1"},
      {"4294967295", u32, "ok"},
      {"-1", u32, "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"18446744073709551615", u64, "ok"},
      {"[\n 18446744073709551616]", [&](const Value& v) { return u64((*v.if_array())[0]); },
       "invalid value: integer `18446744073709551616`, expected u64 at line 2 column 2"},
      {"\"\"", string, "ok"},
      {"false", string, "invalid type: boolean `false`, expected a string at line 1 column 1"},
      {"5", string, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"false", boolean, "ok"},
      {"\"true\"", boolean, "invalid type: string \"true\", expected a boolean at line 1 column 1"},
      {"[]", array, "ok"},
      {"{}", array, "invalid type: map, expected a sequence at line 1 column 1"},
      {"{}", object, "ok"},
      {"[true]", object, "invalid type: sequence, expected struct Modifiers at line 1 column 1"},
      // A number beyond a double is refused where its value would be needed to name it.
      {"1e400", i32, "number out of range at line 1 column 1"},
      {"[0,\n -1.5e999]", [&](const Value& v) { return i32((*v.if_array())[1]); },
       "number out of range at line 2 column 2"},
      {"1e400", string, "number out of range at line 1 column 1"},
      {"1e-400", i32, "invalid type: floating point `0.0`, expected i32 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(read_text(c.text)), c.outcome) << c.text;
  }
}

TEST(ReadTest, KeptValuesHoldOnlyNumbersADoubleCarries) {
  const std::string zeros(400, '0');
  const std::pair<std::string, std::string> cases[] = {
      {"[1,{\"a\":\"1e400\",\"b\":1e308},-0e999,1e-999]", "ok"},
      {"1" + zeros + "e-400", "ok"},
      {"0." + zeros + "1e400", "ok"},
      {"[1,{\"a\":[2e308]},3e308]", "number out of range at line 1 column 10"},
      {"{\"a\":\n-1" + zeros + "}", "number out of range at line 2 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(check_number_range(read_text(text))), expected) << text.substr(0, 60);
  }
}

TEST(ReadTest, ValuesReadGiveTheirContent) {
  EXPECT_EQ(read_integer<std::int32_t>(read_text("-7")).value(), -7);
  EXPECT_EQ(read_integer<std::uint64_t>(read_text("18446744073709551615")).value(),
            18446744073709551615u);
  EXPECT_EQ(read_string(read_text(R"("a\nb")")).value(), "a\nb");
  EXPECT_TRUE(read_bool(read_text("true")).value());
  EXPECT_EQ(read_array(read_text("[1,2]")).value()->size(), 2u);
}

TEST(ReadTest, OptionalStringTakesAbsenceAndNullAsNoValue) {
  const Value null_value(nullptr);
  const Value text("x");
  const Value number(3);
  EXPECT_EQ(read_optional_string(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_optional_string(&null_value).value(), std::nullopt);
  EXPECT_EQ(read_optional_string(&text).value(), std::optional<std::string>("x"));
  // A value built in code has no position, and its error shows none.
  const auto refused = read_optional_string(&number);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(refused.error().description, refused.error().text());
}

TEST(ReadTest, UnexpectedQuotesStringsTheWayRustDebugDoes) {
  EXPECT_EQ(unexpected(Value("a\"b\\c\n\r\t\0\x1b\x7f/é"s)),
            R"(string "a\"b\\c\n\r\t\0\u{1b}\u{7f}/é")");
  EXPECT_EQ(unexpected(Value("")), R"(string "")");
}

TEST(ReadTest, UnknownVariantListsTheAllowedNames) {
  constexpr std::array<std::string_view, 7> events{
      "MouseMove", "MouseDown", "MouseUp", "MouseWheel", "KeyDown", "KeyUp", "ClipboardSet"};
  constexpr std::array<std::string_view, 2> two{"Left", "Right"};
  constexpr std::array<std::string_view, 1> one{"Left"};
  EXPECT_EQ(unknown_variant("Scroll", events, {1, 2}).text(),
            "unknown variant `Scroll`, expected one of `MouseMove`, `MouseDown`, `MouseUp`, "
            "`MouseWheel`, `KeyDown`, `KeyUp`, `ClipboardSet` at line 1 column 2");
  EXPECT_EQ(unknown_variant("x", two, {}).text(),
            "unknown variant `x`, expected `Left` or `Right`");
  EXPECT_EQ(unknown_variant("x", one, {}).text(), "unknown variant `x`, expected `Left`");
  EXPECT_EQ(unknown_variant("x", {}, {}).text(), "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace remote_desktop_core::json
