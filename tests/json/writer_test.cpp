#include "remote_desktop_core/json/writer.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::json {
namespace {

using namespace std::string_literals;

std::string written_string(const std::string& text) {
  return std::move(Writer().string(text)).finish().value();
}

struct EscapeCase {
  std::string text;
  std::string written;
};

TEST(WriterTest, StringsAreEscapedExactlyAsSerdeJsonDoes) {
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      // Written as they are: '/', DEL, non-ASCII.
      {"/ \x7f", "\"/ \x7f\""},
      {"Привет 😀", "\"Привет 😀\""},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {"say \"hi\"\tand\nleave\x1b[0m ключ", R"("say \"hi\"\tand\nleave\u001b[0m ключ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written_string(c.text), c.written) << c.written;
    // Keys are written the same way.
    auto object = std::move(Writer().begin_object().key(c.text).null().end_object()).finish();
    EXPECT_EQ(object.value(), "{" + c.written + ":null}");
    // And the reader gives the text back.
    EXPECT_EQ(parse(c.written).value(), Value(c.text));
  }
}

TEST(WriterTest, TextThatIsNotUtf8IsRefused) {
  const std::string cases[] = {
      "\x80",         "a\xC3",        "\xC0\x80",         "\xC1\xBF",         "\xE0\x9F\xBF",
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFF",         "\xE2\x82",     "\xE2\x28\xA1",
  };
  for (const auto& text : cases) {
    const auto as_string = std::move(Writer().string(text)).finish();
    ASSERT_FALSE(as_string) << text;
    EXPECT_EQ(as_string.error().text(), "string is not valid UTF-8");
    EXPECT_FALSE(std::move(Writer().begin_object().key(text).null().end_object()).finish());
    EXPECT_FALSE(write(Value(Array{Value("ok"), Value(text)})));
  }
}

struct LayoutCase {
  std::string text;  // read, then written back in both styles
  std::string compact;
  std::string pretty;
};

TEST(WriterTest, CompactAndPrettyLayouts) {
  const LayoutCase cases[] = {
      {R"({"a":1,"b":null})", R"({"a":1,"b":null})", "{\n  \"a\": 1,\n  \"b\": null\n}"},
      {"{ }", "{}", "{}"},
      {"[ ]", "[]", "[]"},
      {R"("x")", R"("x")", R"("x")"},
      {"-1.50e+3", "-1.50e+3", "-1.50e+3"},
      {R"({"a":{},"b":[]})", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"[[1],[],{\"k\":[true,false]}]", "[[1],[],{\"k\":[true,false]}]",
       "[\n  [\n    1\n  ],\n  [],\n  {\n    \"k\": [\n      true,\n      false\n    ]\n  }\n]"},
      // Members keep their order, repeats included.
      {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})",
       "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(write(*value).value(), c.compact);
    EXPECT_EQ(write(*value, Style::pretty).value(), c.pretty);
    EXPECT_EQ(parse(c.pretty).value(), *value);
  }
}

TEST(WriterTest, BuildsRecordsInCallOrder) {
  Writer identity(Style::pretty);
  identity.begin_object()
      .key("session_id")
      .string("001-234-567")
      .key("password_hash")
      .null()
      .end_object();
  EXPECT_EQ(std::move(identity).finish().value(),
            "{\n  \"session_id\": \"001-234-567\",\n  \"password_hash\": null\n}");

  Writer event(Style::compact, 128);
  event.begin_object().key("MouseMove").begin_object();
  event.key("x").number(640).key("y").number(-3).end_object().end_object();
  EXPECT_EQ(std::move(event).finish().value(), R"({"MouseMove":{"x":640,"y":-3}})");

  Writer envelope;
  envelope.begin_object().key("type").string("connect-request").key("from").string("123-456-789");
  envelope.key("to").string("987-654-321").key("payload").value(nlohmann::json::object());
  envelope.end_object();
  EXPECT_EQ(std::move(envelope).finish().value(),
            R"({"type":"connect-request","from":"123-456-789","to":"987-654-321","payload":{}})");
}

TEST(WriterTest, NlohmannValuesAreWrittenSortedWithSerdeNumbers) {
  nlohmann::json payload;
  payload["b"] = 1;
  payload["a"] = nlohmann::json::array({-2, 18446744073709551615u, 0.5, 1e20, 3.0, nullptr});
  payload["\xC3\xA9"] = "\x1b/";
  payload["A"] = std::numeric_limits<double>::quiet_NaN();
  const auto text = std::move(Writer().value(payload)).finish();
  EXPECT_EQ(text.value(),
            "{\"A\":null,\"a\":[-2,18446744073709551615,0.5,1e20,3.0,null],\"b\":1,"
            "\"\xC3\xA9\":\"\\u001b/\"}");

  const auto pretty =
      std::move(Writer(Style::pretty).value(nlohmann::json::parse(R"({"k":[]})"))).finish();
  EXPECT_EQ(pretty.value(), "{\n  \"k\": []\n}");
}

TEST(WriterTest, ParsingWhatWasWrittenGivesTheSameValue) {
  const std::string text =
      " {\"type\" : \"offer\", \"n\": [0, -0, 1.0, 1E-400000000, -1e-400, 2.5e+300,\n"
      "  123456789012345678901234567890],\n \"s\": \"\\u00e9\\ud83d\\ude00\\u0000\\/\","
      " \"o\": {\"k\": {}, \"k\": [[[]]]}, \"t\": true, \"f\": false, \"z\": null}";
  const auto document = parse(text);
  ASSERT_TRUE(document) << document.error().text();
  for (const Style style : {Style::compact, Style::pretty}) {
    const auto written = write(*document, style);
    ASSERT_TRUE(written);
    const auto again = parse(*written);
    ASSERT_TRUE(again) << *written;
    EXPECT_EQ(*again, *document) << *written;
    EXPECT_EQ(write(*again, style).value(), *written);
  }
}

}  // namespace
}  // namespace remote_desktop_core::json
