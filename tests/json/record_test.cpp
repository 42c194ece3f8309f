#include "remote_desktop_core/json/record.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/writer.hpp"

namespace remote_desktop_core::json {
namespace {

constexpr std::array<std::string_view, 2> IDENTITY_FIELDS{"session_id", "password_hash"};
constexpr RecordForm IDENTITY{"struct StoredIdentity", IDENTITY_FIELDS, 1};

constexpr std::array<std::string_view, 4> ENVELOPE_FIELDS{"type", "from", "to", "payload"};
constexpr RecordForm ENVELOPE{"struct SignalingMessage", ENVELOPE_FIELDS, 4};

constexpr std::array<std::string_view, 2> MOVE_FIELDS{"x", "y"};
constexpr RecordForm MOVE_BODY{"struct variant InputEvent::MouseMove", MOVE_FIELDS, 2};
constexpr RecordForm MOVE_BODY_NO_ARRAY{"struct variant InputEvent::MouseMove", MOVE_FIELDS, 2,
                                      false};

// The fields found, each as compact JSON or "-" when absent; or the error's text.
std::string outcome(const std::string& text, const RecordForm& form, Origin origin) {
  const auto value = parse(text);
  if (!value) {
    return "parse: " + value.error().text();
  }
  const auto record = Record::read(*value, form, origin);
  if (!record) {
    return record.error().text();
  }
  std::string out;
  for (const std::string_view field : form.fields) {
    const Value* found = record->get(field);
    out += out.empty() ? "" : " ";
    out += std::string(field) + "=" + (found ? write(*found).value() : "-");
  }
  return out;
}

struct RecordCase {
  std::string text;
  const RecordForm* form;
  Origin origin;
  std::string outcome;
};

TEST(RecordTest, ReadsObjectsByKeyAndArraysByPosition) {
  const RecordCase cases[] = {
      // Objects: any order, other keys skipped whatever they hold, also when repeated.
      {R"({"password_hash":null,"x":[{}],"session_id":"1","x":1})", &IDENTITY, Origin::text,
       "session_id=\"1\" password_hash=null"},
      {R"({"session_id":"1"})", &IDENTITY, Origin::text, "session_id=\"1\" password_hash=-"},
      {R"({})", &IDENTITY, Origin::text, "session_id=- password_hash=-"},
      {R"({"to":"1","type":"answer","from":"2","payload":{"sdp":"v=0"},"extra":[1,{"a":null}]})",
       &ENVELOPE, Origin::text, "type=\"answer\" from=\"2\" to=\"1\" payload={\"sdp\":\"v=0\"}"},
      // A field written twice is refused at its second key, also when the value is the same.
      {"{\"session_id\":\"1\",\n \"session_id\":\"1\"}", &IDENTITY, Origin::text,
       "duplicate field `session_id` at line 2 column 2"},
      {R"({"type":"a","type":"b"})", &ENVELOPE, Origin::value,
       "duplicate field `type` at line 1 column 13"},
      // Arrays: leading elements required, trailing ones optional.
      {R"(["1"])", &IDENTITY, Origin::text, "session_id=\"1\" password_hash=-"},
      {R"(["1",null])", &IDENTITY, Origin::text, "session_id=\"1\" password_hash=null"},
      {"[\n]", &IDENTITY, Origin::text,
       "invalid length 0, expected struct StoredIdentity with 2 elements at line 2 column 1"},
      {R"(["register","123-456-789",null,null])", &ENVELOPE, Origin::text,
       "type=\"register\" from=\"123-456-789\" to=null payload=null"},
      {R"(["register"])", &ENVELOPE, Origin::text,
       "invalid length 1, expected struct SignalingMessage with 4 elements at line 1 column 12"},
      // An element past the last field: a syntax fault at that element when read from text,
      // a length fault for a value tree.
      {R"(["1",null, {"a":1}])", &IDENTITY, Origin::text,
       "trailing characters at line 1 column 12"},
      {R"(["a",null,null,null,5])", &ENVELOPE, Origin::value,
       "invalid length 5, expected fewer elements in array at line 1 column 22"},
      {R"([1,2])", &MOVE_BODY, Origin::text, "x=1 y=2"},
      {R"([1,2])", &MOVE_BODY_NO_ARRAY, Origin::value,
       "invalid type: sequence, expected struct variant InputEvent::MouseMove at line 1 column 1"},
      // Other kinds name the record expected.
      {" 5", &IDENTITY, Origin::text,
       "invalid type: integer `5`, expected struct StoredIdentity at line 1 column 2"},
      {R"("MouseMove")", &MOVE_BODY, Origin::value,
       "invalid type: string \"MouseMove\", expected struct variant InputEvent::MouseMove at line "
       "1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, *c.form, c.origin), c.outcome) << c.text;
  }
}

TEST(RecordTest, RequireNamesTheMissingFieldAtTheClosingBrace) {
  const auto value = parse("{\"from\":\"123-456-789\"\n}");
  ASSERT_TRUE(value);
  const auto record = Record::read(*value, ENVELOPE);
  ASSERT_TRUE(record);
  const auto type = record->require("type");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(), "missing field `type` at line 2 column 1");
  const auto from = record->require("from");
  ASSERT_TRUE(from);
  EXPECT_EQ(*(*from)->if_string(), "123-456-789");
}

TEST(RecordTest, RequireOnAValueBuiltInCodeHasNoPosition) {
  const Value value(Object{{"x", 1, {}}});
  const auto record = Record::read(value, MOVE_BODY, Origin::value);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->require("y").error().text(), "missing field `y`");
}

}  // namespace
}  // namespace remote_desktop_core::json
