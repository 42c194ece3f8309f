#include "remote_desktop_core/input/input_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::input {

void PrintTo(const InputEvent& event, std::ostream* out) {
  *out << serialize_input_event(event);
}

namespace {

constexpr Modifiers NONE{};
constexpr Modifiers CTRL{true, false, false, false};
constexpr Modifiers SHIFT{false, false, true, false};

struct WriteCase {
  InputEvent event;
  std::string text;
};

TEST(SerializeInputEventTest, WritesEveryVariantExactly) {
  const WriteCase cases[] = {
      {MouseMove{640, -3}, R"({"MouseMove":{"x":640,"y":-3}})"},
      {MouseDown{MouseButton::Left, 640, 360},
       R"({"MouseDown":{"button":"Left","x":640,"y":360}})"},
      {MouseUp{MouseButton::Right, 640, 360}, R"({"MouseUp":{"button":"Right","x":640,"y":360}})"},
      {MouseUp{MouseButton::Middle, -2147483648, 2147483647},
       R"({"MouseUp":{"button":"Middle","x":-2147483648,"y":2147483647}})"},
      {MouseWheel{-1}, R"({"MouseWheel":{"delta":-1}})"},
      {MouseWheel{0}, R"({"MouseWheel":{"delta":0}})"},
      {KeyDown{"a", CTRL},
       R"({"KeyDown":{"key":"a","modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":false}}})"},
      {KeyUp{"Enter", NONE},
       R"({"KeyUp":{"key":"Enter","modifiers":{"ctrl":false,"alt":false,"shift":false,"meta":false}}})"},
      {KeyUp{"", Modifiers{false, true, false, true}},
       R"({"KeyUp":{"key":"","modifiers":{"ctrl":false,"alt":true,"shift":false,"meta":true}}})"},
      {ClipboardSet{"Привет"}, R"({"ClipboardSet":{"text":"Привет"}})"},
      {ClipboardSet{""}, R"({"ClipboardSet":{"text":""}})"},
      {ClipboardSet{"\"q\"\n\x1b/\\\b\t\f\r\x7f Ж"},
       R"({"ClipboardSet":{"text":"\"q\"\n\u001b/\\\b\t\f\r)"
       "\x7f"
       R"( Ж"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_input_event(c.event), c.text);
    // Both readers give the event back.
    const auto from_bytes = deserialize_input_event(std::string_view(c.text));
    ASSERT_TRUE(from_bytes.has_value()) << c.text << ": " << from_bytes.error().text();
    EXPECT_EQ(*from_bytes, c.event);
    const auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    const auto from_value = deserialize_input_event(*parsed);
    ASSERT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error().text();
    EXPECT_EQ(*from_value, c.event);
  }
}

TEST(SerializeInputEventTest, TextThatIsNotUtf8GivesEmptyResult) {
  EXPECT_EQ(serialize_input_event(KeyDown{"\xff", NONE}), "");
}

// What one reader does with a text: the event read, or the error's full text.
struct Expect {
  std::optional<InputEvent> event;
  std::string error;
  bool applies = true;
};
Expect ok(InputEvent event) {
  return {std::move(event), "", true};
}
Expect fails(std::string text) {
  return {std::nullopt, std::move(text), true};
}
// The text is no JSON value, so there is nothing to hand to the value form.
const Expect NO_VALUE{std::nullopt, "", false};

struct ReadCase {
  std::string text;
  Expect bytes;
  Expect value;
};

ReadCase accepted(std::string text, InputEvent event) {
  return {std::move(text), ok(event), ok(event)};
}
// The same fault in both forms; the bytes form adds its position.
ReadCase refused(std::string text, const std::string& description, int line, int column) {
  return {
      std::move(text),
      fails(description + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      fails(description)};
}

void check(const std::string& text, const Expect& expect,
           const json::ParseResult<InputEvent>& result, const char* form) {
  if (expect.event) {
    ASSERT_TRUE(result.has_value()) << form << " " << text << ": " << result.error().text();
    EXPECT_EQ(*result, *expect.event) << form << " " << text;
  } else {
    ASSERT_TRUE(result.has_error())
        << form << " " << text << " gave " << serialize_input_event(*result);
    EXPECT_EQ(result.error().text(), expect.error) << form << " " << text;
  }
}

const std::string SEVEN_NAMES =
    "expected one of `MouseMove`, `MouseDown`, `MouseUp`, `MouseWheel`, `KeyDown`, `KeyUp`, "
    "`ClipboardSet`";

TEST(DeserializeInputEventTest, BothReadersOverOneTable) {
  const ReadCase cases[] = {
      accepted(R"({"MouseMove":{"x":640,"y":-3}})", MouseMove{640, -3}),
      accepted(R"({"MouseMove":{"y":2,"x":1,"extra":[1,{"a":null}]}})", MouseMove{1, 2}),
      accepted(" {\"MouseWheel\" :\t{ \"delta\" : -1 }\r\n} \n", MouseWheel{-1}),
      accepted(R"({"MouseMove":{"x":-2147483648,"y":2147483647}})",
               MouseMove{-2147483648, 2147483647}),
      accepted(R"({"MouseDown":{"button":{"Right":null},"x":0,"y":0}})",
               MouseDown{MouseButton::Right, 0, 0}),
      accepted(R"({"MouseUp":{"x":7,"button":"Middle","y":8}})",
               MouseUp{MouseButton::Middle, 7, 8}),
      accepted(R"({"KeyDown":{"key":"a","modifiers":[true,false,false,false]}})",
               KeyDown{"a", CTRL}),
      accepted(
          R"({"KeyUp":{"modifiers":{"meta":false,"x":[],"shift":true,"ctrl":false,"alt":false},"key":"A"}})",
          KeyUp{"A", SHIFT}),
      accepted(R"({"KeyDown":{"key":"","modifiers":[false,false,false,false]}})",
               KeyDown{"", NONE}),
      accepted(R"({"ClipboardSet":{"text":""}})", ClipboardSet{""}),
      accepted(R"({"ClipboardSet":{"text":"\ud83d\ude00\"\n\u0416\/"}})",
               ClipboardSet{"\U0001F600\"\nЖ/"}),

      // Variant selection.
      refused(R"("MouseMove")", "invalid type: unit variant, expected struct variant", 1, 1),
      refused(R"("Scroll")", "unknown variant `Scroll`, " + SEVEN_NAMES, 1, 1),
      refused(R"({"mousemove":{"x":1,"y":2}})", "unknown variant `mousemove`, " + SEVEN_NAMES, 1,
              2),
      {R"({"MouseWheel":{"delta":1},"KeyUp":{}})", fails("expected `}` at line 1 column 27"),
       fails("invalid value: map, expected map with a single key")},
      {"{}", fails("expected value at line 1 column 2"),
       fails("invalid value: map, expected map with a single key")},
      {"5", fails("expected value at line 1 column 1"),
       fails("invalid type: integer `5`, expected string or map")},
      {R"([{"MouseWheel":{"delta":1}}])", fails("expected value at line 1 column 1"),
       fails("invalid type: sequence, expected string or map")},
      {"null", fails("expected value at line 1 column 1"),
       fails("invalid type: null, expected string or map")},

      // Bodies.
      {R"({"MouseMove":5})",
       fails("invalid type: integer `5`, expected struct variant InputEvent::MouseMove at line 1 "
             "column 14"),
       fails("invalid type: integer `5`, expected struct variant")},
      {R"({"ClipboardSet":"x"})",
       fails("invalid type: string \"x\", expected struct variant InputEvent::ClipboardSet at line "
             "1 column 17"),
       fails("invalid type: string \"x\", expected struct variant")},
      {R"({"MouseDown":["Left",5,6]})", ok(MouseDown{MouseButton::Left, 5, 6}),
       fails("invalid type: sequence, expected struct variant")},
      {R"({"KeyDown":["a",[false,false,true,false]]})", ok(KeyDown{"a", SHIFT}),
       fails("invalid type: sequence, expected struct variant")},
      {R"({"MouseWheel":[-1]})", ok(MouseWheel{-1}),
       fails("invalid type: sequence, expected struct variant")},
      {R"({"MouseWheel":[1,2]})", fails("trailing characters at line 1 column 18"),
       fails("invalid type: sequence, expected struct variant")},
      {R"({"MouseDown":["Left",5]})",
       fails("invalid length 2, expected struct variant InputEvent::MouseDown with 3 elements at "
             "line 1 column 23"),
       fails("invalid type: sequence, expected struct variant")},
      {R"({"ClipboardSet":[]})",
       fails("invalid length 0, expected struct variant InputEvent::ClipboardSet with 1 elements "
             "at line 1 column 18"),
       fails("invalid type: sequence, expected struct variant")},
      refused(R"({"MouseMove":{"x":1}})", "missing field `y`", 1, 20),
      refused(R"({"KeyUp":{"modifiers":[false,false,false,false]}})", "missing field `key`", 1, 48),
      refused(R"({"MouseMove":{"x":1,"x":2,"y":3}})", "duplicate field `x`", 1, 21),
      refused(R"({"MouseMove":{"x":2147483648,"y":0}})",
              "invalid value: integer `2147483648`, expected i32", 1, 19),
      refused(R"({"MouseMove":{"x":0,"y":-2147483649}})",
              "invalid value: integer `-2147483649`, expected i32", 1, 25),
      refused(R"({"MouseWheel":{"delta":123456789012345678901234567890}})",
              "invalid value: integer `123456789012345678901234567890`, expected i32", 1, 24),
      refused(R"({"MouseWheel":{"delta":1.0}})", "invalid type: floating point `1.0`, expected i32",
              1, 24),
      refused(R"({"MouseWheel":{"delta":1e3}})",
              "invalid type: floating point `1000.0`, expected i32", 1, 24),
      refused(R"({"MouseWheel":{"delta":"1"}})", "invalid type: string \"1\", expected i32", 1, 24),
      refused(R"({"MouseWheel":{"delta":true}})", "invalid type: boolean `true`, expected i32", 1,
              24),
      refused(R"({"KeyDown":{"key":5,"modifiers":[false,false,false,false]}})",
              "invalid type: integer `5`, expected a string", 1, 19),
      refused(R"({"ClipboardSet":{"text":null}})", "invalid type: null, expected a string", 1, 25),

      // Buttons.
      refused(R"({"MouseDown":{"button":"left","x":0,"y":0}})",
              "unknown variant `left`, expected one of `Left`, `Middle`, `Right`", 1, 24),
      refused(R"({"MouseDown":{"button":{"Right":1},"x":0,"y":0}})",
              "invalid type: integer `1`, expected null", 1, 33),
      refused(R"({"MouseDown":{"button":{"right":null},"x":0,"y":0}})",
              "unknown variant `right`, expected one of `Left`, `Middle`, `Right`", 1, 25),
      refused(R"({"MouseUp":{"button":{},"x":0,"y":0}})",
              "invalid value: map, expected map with a single key", 1, 22),
      refused(R"({"MouseUp":{"button":{"Left":null,"Right":null},"x":0,"y":0}})",
              "invalid value: map, expected map with a single key", 1, 22),
      refused(R"({"MouseUp":{"button":0,"x":0,"y":0}})",
              "invalid type: integer `0`, expected a button name or a map with a single key", 1,
              22),

      // Modifiers.
      refused(R"({"KeyDown":{"key":"a","modifiers":[true,false,false]}})",
              "invalid length 3, expected struct Modifiers with 4 elements", 1, 52),
      {R"({"KeyUp":{"key":"a","modifiers":[true,false,false,false,true]}})",
       fails("trailing characters at line 1 column 57"),
       fails("invalid length 5, expected fewer elements in array")},
      refused(R"({"KeyUp":{"key":"a","modifiers":{"ctrl":true,"alt":false,"shift":false}}})",
              "missing field `meta`", 1, 71),
      refused(
          R"({"KeyUp":{"key":"a","modifiers":{"ctrl":1,"alt":false,"shift":false,"meta":false}}})",
          "invalid type: integer `1`, expected a boolean", 1, 41),
      refused(R"({"KeyUp":{"key":"a","modifiers":[false,null,false,false]}})",
              "invalid type: null, expected a boolean", 1, 40),
      refused(R"({"KeyUp":{"key":"a","modifiers":"none"}})",
              "invalid type: string \"none\", expected struct Modifiers", 1, 33),
      refused(R"({"KeyUp":{"key":"a","modifiers":{"ctrl":true,"ctrl":true}}})",
              "duplicate field `ctrl`", 1, 46),

      // Syntax faults exist only in the bytes form.
      {R"({"MouseWheel":{"delta":1}}x)", fails("trailing characters at line 1 column 27"),
       NO_VALUE},
      {"", fails("EOF while parsing a value at line 1 column 0"), NO_VALUE},
      {R"({"MouseWheel":{"delta":1})", fails("EOF while parsing an object at line 1 column 25"),
       NO_VALUE},
      {"{\n  \"MouseMove\": {\n    \"x\": 1.5,\n    \"y\": 2,\n  }\n}",
       fails("trailing comma at line 5 column 3"), NO_VALUE},
  };
  for (const auto& c : cases) {
    check(c.text, c.bytes, deserialize_input_event(std::string_view(c.text)), "bytes");
    if (!c.value.applies)
      continue;
    const auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    check(c.text, c.value, deserialize_input_event(*parsed), "value");
  }
}

TEST(DeserializeInputEventTest, BytesFormReportsLineAndColumnOfMultiLineText) {
  const std::string text = "{\n  \"MouseMove\": {\n    \"x\": 1.5,\n    \"y\": 2\n  }\n}";
  const auto event = deserialize_input_event(std::string_view(text));
  ASSERT_TRUE(event.has_error());
  EXPECT_EQ(event.error().text(),
            "invalid type: floating point `1.5`, expected i32 at line 3 column 10");
  EXPECT_EQ(event.error().line, 3u);
  EXPECT_EQ(event.error().column, 10u);
}

TEST(DeserializeInputEventTest, HostileBytesAreRefusedSafely) {
  const auto nested = [](std::size_t depth) {
    return R"({"MouseWheel":{"delta":1,"skip":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  struct Hostile {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Hostile cases[] = {
      {"skipped value nested within the limit", nested(120), true},
      {"skipped value nested past the limit", nested(100000), false},
      {"unclosed nesting", std::string(1 << 20, '['), false},
      {"number beyond a double", R"({"MouseWheel":{"delta":1e999999}})", false},
      {"skipped number beyond a double", R"({"MouseWheel":{"delta":1,"skip":-1e999999}})", true},
      {"integer of a thousand digits", R"({"MouseWheel":{"delta":)" + std::string(1000, '9') + "}}",
       false},
      {"invalid UTF-8 in a string", "{\"ClipboardSet\":{\"text\":\"\xC3\x28\"}}", false},
      {"UTF-8-encoded surrogate", "{\"ClipboardSet\":{\"text\":\"\xED\xA0\x80\"}}", false},
      {"lone escaped surrogate", R"({"ClipboardSet":{"text":"\ud800"}})", false},
      {"NUL byte", std::string("{\"MouseWheel\":{\"delta\":1}}\0", 27), false},
      {"byte-order mark", "\xEF\xBB\xBF{\"MouseWheel\":{\"delta\":1}}", false},
  };
  for (const auto& c : cases) {
    const auto event = deserialize_input_event(std::string_view(c.bytes));
    EXPECT_EQ(event.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(*event, InputEvent(MouseWheel{1})) << c.name;
    } else {
      EXPECT_NE(event.error().line, 0u) << c.name << ": " << event.error().text();
    }
  }
}

}  // namespace
}  // namespace remote_desktop_core::input
