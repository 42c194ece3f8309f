#include "remote_desktop_core/json/parser.hpp"

#include <string>

#include <gtest/gtest.h>

namespace remote_desktop_core::json {
namespace {

using namespace std::string_literals;

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  text += "1";
  text += std::string(depth, '}');
  return text;
}

struct AcceptCase {
  std::string text;
  Value expected;
};

TEST(ParseTest, AcceptsStrictJsonAndDecodesIt) {
  const AcceptCase cases[] = {
      {" \t\n\r[1] \t\n\r", Value(Array{1})},
      {"null", Value(nullptr)},
      {"true", Value(true)},
      {"\"\"", Value("")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u0416")", Value("é\xD0\x96")},
      {R"("\u0000x")", Value("\0x"s)},
      // A surrogate pair decodes to the one character beyond U+FFFF.
      {R"("\ud83d\ude00")", Value("\xF0\x9F\x98\x80")},
      {R"("\uD83D\uDE00")", Value("\xF0\x9F\x98\x80")},
      // Raw UTF-8 at the edges of the valid ranges.
      {"\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"",
       Value("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF")},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", Value("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")},
      {R"({"b":[true,false,null],"a":{"c":"d"}})",
       Value(Object{{"b", Value(Array{true, false, nullptr}), {}},
                    {"a", Value(Object{{"c", Value("d"), {}}}), {}}})},
      // Every member is kept, in order, repeats included.
      {R"({"k":1,"k":2})", Value(Object{{"k", 1, {}}, {"k", 2, {}}})},
      {nested_arrays(127), {}},
      {nested_objects(127), {}},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text);
    ASSERT_TRUE(result) << c.text << ": " << result.error().text();
    if (c.expected.is_null() && c.text != "null") {
      continue;  // only acceptance is checked
    }
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

struct RefuseCase {
  std::string text;
  std::string error;
};

TEST(ParseTest, RefusesWithSerdeStyleTextAndPosition) {
  const RefuseCase cases[] = {
      // Empty text, white space beyond the four, byte-order mark, comments, NaN.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[\xC2\xA0"
       "1]",
       "expected value at line 1 column 2"},
      {"/*c*/1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,Infinity]", "expected value at line 1 column 4"},
      // Text after the value.
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"1\v", "trailing characters at line 1 column 2"},
      {"[1]\n\f", "trailing characters at line 2 column 1"},
      {"\"a\"\n\n}", "trailing characters at line 3 column 1"},
      // Trailing commas.
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      // Text that ends inside a value names what was open.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"(["\ud800)", "EOF while parsing a string at line 1 column 8"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud83d\ude)", "EOF while parsing a string at line 1 column 11"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      // Structure.
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // Strings: escapes and control characters.
      {R"("\x")", "invalid escape at line 1 column 2"},
      {R"("\u12G4")", "invalid escape at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\0b\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      // Invalid UTF-8: overlong forms, encoded surrogates, beyond U+10FFFF, stray and
      // truncated sequences.
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC1\xBF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF0\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xBF\xBF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"{\"\xC3\":1}", "invalid unicode code point at line 1 column 3"},
      // Escaped surrogates that do not pair up.
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 2"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 2"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 2"},
      {R"(["ok","\u00e9\ud83d\ude00\uDFFF"])",
       "lone trailing surrogate in hex escape at line 1 column 26"},
      {R"({"\udc00":1})", "lone trailing surrogate in hex escape at line 1 column 3"},
      // Columns count bytes; line feeds start lines, carriage returns do not.
      {"[\"\xC3\xA9\" 1]", "expected `,` or `]` at line 1 column 7"},
      {"[\r\n1 2]", "expected `,` or `]` at line 2 column 3"},
      {"{\n  \"a\": [1,\n    2 3]\n}", "expected `,` or `]` at line 3 column 7"},
      {"[\n  1,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.error) << c.text;
  }
}

TEST(ParseTest, MembersThatNoReaderAsksForAreStillValidated) {
  const RefuseCase cases[] = {
      {R"({"type":"x","extra":[1,{"a":tru}]})", "expected ident at line 1 column 32"},
      {R"({"type":"x","extra":"\udc00"})",
       "lone trailing surrogate in hex escape at line 1 column 22"},
      {"{\"type\":\"x\",\"extra\":\"\xC0\x80\"}", "invalid unicode code point at line 1 column 22"},
      {R"({"type":"x","extra":[1e999,1.]})", "invalid number at line 1 column 30"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.error) << c.text;
  }
}

struct KeptNumberCase {
  std::string text;
  std::string number;  // the number's text, kept as the root, the last element or last member
};

// Any number the grammar allows is kept as written, whatever its length and whether or not a
// double can carry its value: its range is judged where the value is needed, so a member that
// is skipped is skipped whatever its number.
TEST(ParseTest, NumbersOfAnyLengthAndSizeAreKeptAsWritten) {
  const std::string zeros(400, '0');
  const std::string nines(400, '9');
  const KeptNumberCase cases[] = {
      {"1e309", "1e309"},
      {"[10e308]", "10e308"},
      {"-1e400", "-1e400"},
      {nines, nines},
      {"1" + zeros + "e-400", "1" + zeros + "e-400"},
      {"-1" + zeros + "." + zeros + "1E+0" + zeros, "-1" + zeros + "." + zeros + "1E+0" + zeros},
      {"0." + zeros + "1e" + nines, "0." + zeros + "1e" + nines},
      {"[" + nines + "e" + nines + ",-" + nines + "." + nines + "]", "-" + nines + "." + nines},
      {R"({"type":"x","extra":1e400})", "1e400"},
      {R"({"type":"x","extra":)" + nines + "}", nines},
      {R"({"type":"t","payload":1)" + zeros + "e-400}", "1" + zeros + "e-400"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text);
    ASSERT_TRUE(result) << c.text.substr(0, 60) << ": " << result.error().text();
    const Value* number = &*result;
    if (const Array* array = result->if_array()) {
      number = &array->back();
    } else if (const Object* object = result->if_object()) {
      number = &object->members().back().value;
    }
    ASSERT_NE(number->if_number(), nullptr) << c.text.substr(0, 60);
    EXPECT_EQ(number->if_number()->text(), c.number) << c.text.substr(0, 60);
  }
  // A long integer part leaves the positions after it where they are.
  const auto fault = parse("[1" + zeros + " 2]");
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().text(), "expected `,` or `]` at line 1 column 404");
}

struct DepthCase {
  std::string text;
  std::size_t max_depth;
  std::string error;  // empty: accepted
};

TEST(ParseTest, DepthLimitAcceptsTheLimitAndRefusesOneLevelMore) {
  const DepthCase cases[] = {
      {nested_arrays(127), 127, ""},
      {nested_arrays(128), 127, "recursion limit exceeded at line 1 column 128"},
      {nested_objects(127), 127, ""},
      {nested_objects(128), 127, "recursion limit exceeded at line 1 column 636"},
      {"[{\"a\":[]}]", 3, ""},
      {"[{\"a\":[[]]}]", 3, "recursion limit exceeded at line 1 column 8"},
      {"7", 0, ""},
      {"[]", 0, "recursion limit exceeded at line 1 column 1"},
      // Hostile nesting is refused at the limit, long before the text ends.
      {std::string(1'000'000, '['), 127, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text, ParseOptions{.max_depth = c.max_depth});
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text.substr(0, 40) << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.text.substr(0, 40);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(ParseTest, EveryValueRecordsWhereItStarts) {
  const std::string text =
      "{\n"
      "  \"a\": [1, \"x\"],\n"
      "  \"\xC3\xA9\": {\"c\": null},\n"
      "  \"d\": -2.5e1\n"
      "}";
  const auto result = parse(text);
  ASSERT_TRUE(result) << result.error().text();
  const Value& root = *result;
  EXPECT_EQ(root.position(), (Position{1, 1}));
  EXPECT_EQ(root.end_position(), (Position{5, 1}));
  const auto& members = root.if_object()->members();
  ASSERT_EQ(members.size(), 3u);

  EXPECT_EQ(members[0].key_position, (Position{2, 3}));
  const Value& a = members[0].value;
  EXPECT_EQ(a.position(), (Position{2, 8}));
  EXPECT_EQ(a.end_position(), (Position{2, 15}));
  EXPECT_EQ((*a.if_array())[0].position(), (Position{2, 9}));
  EXPECT_EQ((*a.if_array())[1].position(), (Position{2, 12}));

  // Columns count bytes: the two-byte key moves what follows by one.
  EXPECT_EQ(members[1].key_position, (Position{3, 3}));
  const Value& e = members[1].value;
  EXPECT_EQ(e.position(), (Position{3, 9}));
  EXPECT_EQ(e.end_position(), (Position{3, 19}));
  EXPECT_EQ(e.if_object()->members()[0].key_position, (Position{3, 10}));
  EXPECT_EQ(e.if_object()->members()[0].value.position(), (Position{3, 15}));

  EXPECT_EQ(members[2].value.position(), (Position{4, 8}));
  EXPECT_EQ(members[2].value.if_number()->text(), "-2.5e1");
}

TEST(ParseTest, RepeatedKeysAreKeptForTheRecordToJudge) {
  const auto result =
      parse("{\"k\": 1,\n \"other\": [], \"other\": {},\n \"k\": {\"k\": 2, \"k\": 3}}");
  ASSERT_TRUE(result) << result.error().text();
  const Object& object = *result->if_object();
  ASSERT_EQ(object.size(), 4u);

  const auto k = object.find_unique("k");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "duplicate field `k` at line 3 column 2");
  EXPECT_EQ(object.find_unique("other").error().text(),
            "duplicate field `other` at line 2 column 15");
  const auto missing = object.find_unique("none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);

  const Value* last = object.find_last("k");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->position(), (Position{3, 7}));
  const auto inner = last->if_object()->find_unique("k");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), "duplicate field `k` at line 3 column 16");
  EXPECT_EQ(object.find_last("none"), nullptr);
}

}  // namespace
}  // namespace remote_desktop_core::json
