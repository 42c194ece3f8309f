/*
 * Tests fix the signaling envelope's exact wire form and what is read from it. The writer always
 * emits four fields in a fixed order: type, from, to and payload. Absent fields become null, and
 * payload object keys are sorted by bytes. The writer refuses text that is not UTF-8 and payload
 * numbers outside double range. The reader accepts an object in any key order, or a four-element
 * array, and skips unknown keys. It refuses duplicates, wrong types, wrong lengths, trailing text
 * and nesting past 127 levels, each with a line and column. The tests also cover the helpers that
 * turn a parsed message into a check or log text: peer_id_fault, shown_text and error_reason.
 */
#include "remote_desktop_core/network/signaling/signaling_message.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::network::signaling {
namespace {

// The .value() call assumes every case's text parses, so it is meant only for the fixed test data
// below.
json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// Here expected is the whole byte string the writer must produce, and name labels a failing case.
struct WriteCase {
  const char* name;
  SignalingMessage message;
  std::string expected;
};

TEST(SignalingMessageWriter, WritesTheExactBytes) {
  const WriteCase cases[] = {
      {"registration",
       {"register", "123-456-789", std::nullopt, std::nullopt},
       R"({"type":"register","from":"123-456-789","to":null,"payload":null})"},
      {"connect request",
       {"connect-request", "123-456-789", "987-654-321", parsed("{}")},
       R"({"type":"connect-request","from":"123-456-789","to":"987-654-321","payload":{}})"},
      {"absent differs from empty",
       {"", std::string(), std::string(), parsed(R"("")")},
       R"({"type":"","from":"","to":"","payload":""})"},
      {"payload keys in byte order, nested too",
       {"offer", std::nullopt, std::nullopt, parsed(R"({"b":1,"a":{"z":[true,null],"Z":false}})")},
       R"({"type":"offer","from":null,"to":null,"payload":{"a":{"Z":false,"z":[true,null]},"b":1}})"},
      {"a repeated payload key keeps its last value",
       {"x", std::nullopt, std::nullopt, parsed(R"({"k":1,"k":2})")},
       R"({"type":"x","from":null,"to":null,"payload":{"k":2}})"},
      {"escapes in type",
       {"q\"t\tesc\x1b\xd0\x9f\xd1\x80/\x7f\\", std::nullopt, std::nullopt, std::nullopt},
       "{\"type\":\"q\\\"t\\tesc\\u001b\xd0\x9f\xd1\x80/\x7f\\\\\",\"from\":null,\"to\":null,"
       "\"payload\":null}"},
      {"every short escape and a low control character",
       {"\b\f\n\r\x01", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"\b\f\n\r\u0001","from":null,"to":null,"payload":null})"},
      {"a payload string with control characters",
       {"answer", "1", "2", parsed(R"({"sdp":"v=0\r\na=x\u0000"})")},
       R"({"type":"answer","from":"1","to":"2","payload":{"sdp":"v=0\r\na=x\u0000"}})"},
  };
  // An ASSERT inside the loop returns from the whole test, so the cases after a failed write are
  // not run.
  for (const auto& c : cases) {
    auto written = serialize_signaling_message(c.message);
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(*written, c.expected) << c.name;
  }
}

// A lone 0xff byte cannot begin a UTF-8 sequence. The writer refuses it rather than emit bytes
// that the reader also refuses, as the last check of the surrogate test shows.
TEST(SignalingMessageWriter, RefusesTextThatIsNotUtf8) {
  auto written = serialize_signaling_message({"\xff", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "string is not valid UTF-8");
}

// A number beyond a double has no shortest form: writing it would change what is carried.
TEST(SignalingMessageWriter, RefusesAPayloadNumberBeyondADouble) {
  // Both a top-level number and one inside an array inside an object are refused, so the range
  // check walks the whole payload.
  for (const char* payload : {"1e400", R"({"sdp":"v=0","n":[1,-1e999]})"}) {
    auto written = serialize_signaling_message({"t", std::nullopt, std::nullopt, parsed(payload)});
    ASSERT_FALSE(written) << payload;
    EXPECT_EQ(written.error().text(), "number out of range") << payload;
  }
}

struct ReadCase {
  std::string text;
  SignalingMessage expected;
};

// The array form is positional: type, from, to, payload. Explicit nulls read the same as absent
// keys, while "" stays an empty string. Whitespace is allowed around the value. The long number is
// 1 followed by 400 zeros, times 1e-400, which is 1 and in range.
TEST(SignalingMessageReader, Accepts) {
  const ReadCase cases[] = {
      {R"({"type":"offer"})", {"offer", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"to":"1","type":"answer","from":"2","payload":{"sdp":"v=0"},"extra":[1,{"a":null}]})",
       {"answer", "2", "1", parsed(R"({"sdp":"v=0"})")}},
      {R"(["register","123-456-789",null,null])",
       {"register", "123-456-789", std::nullopt, std::nullopt}},
      {"{\"type\":\"x\"}  \n", {"x", std::nullopt, std::nullopt, std::nullopt}},
      {" \t\r\n{\"type\":\"x\"}", {"x", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"x","from":null,"to":null,"payload":null})",
       {"x", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"x","from":"","to":""})", {"x", "", "", std::nullopt}},
      {R"({"type":"x","payload":[1,"a",false]})",
       {"x", std::nullopt, std::nullopt, parsed(R"([1,"a",false])")}},
      {R"({"type":"x","payload":false})", {"x", std::nullopt, std::nullopt, parsed("false")}},
      // Unknown keys may repeat; case matters for the recognised ones.
      {R"({"Type":1,"Type":2,"type":"x"})", {"x", std::nullopt, std::nullopt, std::nullopt}},
      // Unknown members are skipped whatever their number; a long number in range is read.
      {R"({"type":"x","extra":1e400})", {"x", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"t","payload":1)" + std::string(400, '0') + "e-400}",
       {"t", std::nullopt, std::nullopt, parsed("1" + std::string(400, '0') + "e-400")}},
      // The payload is carried as read: only where a number's value is taken does its range
      // count, and nothing of the client takes one.
      {R"({"type":"t","payload":1e400})", {"t", std::nullopt, std::nullopt, parsed("1e400")}},
      {R"({"type":"offer","payload":{"sdp":"v=0","x":1e400,"n":[1,-1e999]}})",
       {"offer", std::nullopt, std::nullopt, parsed(R"({"sdp":"v=0","x":1e400,"n":[1,-1e999]})")}},
      {R"({"type":"\u0442\ud83d\ude00\"\/"})",
       {"\xd1\x82\xf0\x9f\x98\x80\"/", std::nullopt, std::nullopt, std::nullopt}},
  };
  // A read case passes only if all four fields compare equal, payload included.
  for (const auto& c : cases) {
    auto read = deserialize_signaling_message(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Reading then writing fills in missing fields as explicit nulls. The written bytes therefore
// differ from this input, but they are the canonical form.
TEST(SignalingMessageReader, ReadTextWritesBackInTheWrittenForm) {
  auto read = deserialize_signaling_message(R"({"type":"offer"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(serialize_signaling_message(*read).value(),
            R"({"type":"offer","from":null,"to":null,"payload":null})");
}

struct RefuseCase {
  std::string text;
  std::string error;
};

// The result is the envelope array holding levels - 1 nested empty arrays after its three leading
// fields. levels must be at least 1, or levels - 1 wraps around. For 128, the prefix
// ["t",null,null, is 15 characters, so the 127 nested '[' fill columns 16 to 142. Column 142 in
// the refusal below is the bracket that opens level 128.
std::string nested(std::size_t levels) {
  // The envelope is the first level; the payload holds the rest.
  return "[\"t\",null,null," + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "]";
}

TEST(SignalingMessageReader, Refuses) {
  const RefuseCase cases[] = {
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 13"},
      {R"({"type":"a","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 25"},
      {R"({"from":"123-456-789"})", "missing field `type` at line 1 column 22"},
      {R"({"Type":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"type":"x","from":7})",
       "invalid type: integer `7`, expected a string at line 1 column 20"},
      {R"({"type":"x","to":[]})", "invalid type: sequence, expected a string at line 1 column 18"},
      {R"(["register"])",
       "invalid length 1, expected struct SignalingMessage with 4 elements at line 1 column 12"},
      {R"(["a",null,null])",
       "invalid length 3, expected struct SignalingMessage with 4 elements at line 1 column 15"},
      {R"(["register","1",null,null,5])", "trailing characters at line 1 column 27"},
      {R"({"type":"x"}{})", "trailing characters at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct SignalingMessage at line 1 column 1"},
      {"null", "invalid type: null, expected struct SignalingMessage at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\n\"x\",}", "trailing comma at line 2 column 5"},
      {nested(128), "recursion limit exceeded at line 1 column 142"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_signaling_message(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
}

// 127 levels is the deepest accepted, one below the refused 128. The envelope is level 1, so the
// payload is the outermost of 126 nested arrays.
TEST(SignalingMessageReader, ReadsTheDeepestNestingAllowed) {
  auto read = deserialize_signaling_message(nested(127));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->payload->if_array());
}

// An escaped high or low surrogate on its own is refused, as is a raw invalid byte inside the
// string.
TEST(SignalingMessageReader, ReadsEscapedSurrogatePairsAndRefusesLoneOnes) {
  auto pair = deserialize_signaling_message(R"({"type":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->type, "\xf0\x9f\x98\x80");
  EXPECT_FALSE(deserialize_signaling_message(R"({"type":"\ud83d"})"));
  EXPECT_FALSE(deserialize_signaling_message(R"({"type":"\ude00"})"));
  EXPECT_FALSE(deserialize_signaling_message("{\"type\":\"\xff\"}"));
}

TEST(PeerIdFault, AcceptsOnlyThePeerIdsThisProgramWrites) {
  const std::string long_id(1 << 20, '7');
  const struct {
    std::optional<std::string> from;
    std::optional<std::string> fault;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"123-456-789", std::nullopt},
      {"000-000-000", std::nullopt},
      {"", R"("from" не ID пира: "")"},
      {"123456789", R"("from" не ID пира: "123456789")"},
      {"123-456-7890", R"("from" не ID пира: "123-456-7890")"},
      {"123-456-78", R"("from" не ID пира: "123-456-78")"},
      {"123_456_789", R"("from" не ID пира: "123_456_789")"},
      {"12a-456-789", R"("from" не ID пира: "12a-456-789")"},
      // Digits of other scripts are no ASCII digits.
      {"١٢٣-456-789", R"("from" не ID пира: "\xd9\xa1\xd9\xa2\xd9\xa3-456-789")"},
      {" 123-456-789", R"("from" не ID пира: " 123-456-789")"},
      {"a\"b\\c\nd", R"("from" не ID пира: "a\"b\\c\x0ad")"},
      {long_id, R"("from" не ID пира: ")" + std::string(32, '7') + "\"… (1048576 байт)"},
  };
  // All three message types share the same expectations.
  for (const char* type : {"connect-request", "offer", "answer"}) {
    for (const auto& c : cases) {
      // The "to" is the sender's business: a viewer writes the ID as its user typed it.
      const SignalingMessage message{type, c.from, "123 456 789", std::nullopt};
      EXPECT_EQ(peer_id_fault(message), c.fault)
          << type << " from " << c.from.value_or("(none)").substr(0, 40);
    }
  }
}

// No flow reads the sender of the server's own messages, nor of a type no flow waits for.
TEST(PeerIdFault, LooksOnlyWhereAFlowReadsTheSender) {
  // The empty type and unknown types are included, so passing is not limited to a list of known
  // server types.
  for (const char* type : {"error", "ice-config", "register", "hello", ""}) {
    for (const char* from : {"server", "", "123456789"}) {
      const SignalingMessage message{type, from, "anyone", std::nullopt};
      EXPECT_EQ(peer_id_fault(message), std::nullopt) << type << " from " << from;
    }
  }
}

// Printable text of at most 32 bytes comes back unchanged, even with quotes. Anything longer, or
// holding a control or invalid byte, is quoted with \xNN escapes. "пир не в сети" is 23 bytes, so
// it fits. "a" plus 16 letters of two bytes is 33 bytes: "a" and 15 letters make 31, and the 16th
// would reach 33, so the cut falls before it.
TEST(ShownText, KeepsShortPrintableTextAndQuotesTheRest) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"ice-config", "ice-config"},
      {"unknown peer 111-222-333", "unknown peer 111-222-333"},
      {"пир не в сети", "пир не в сети"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {R"(say "no")", R"(say "no")"},
      {std::string(33, 'a'), "\"" + std::string(32, 'a') + "\"… (33 байт)"},
      // Cut before a character that does not fit whole: the 16th letter of two bytes.
      {"aЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", "\"aЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ\"… (33 байт)"},
      {"a\tb", R"("a\x09b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      // C1 controls and the line separator could break or hide a line.
      {std::string("a\xc2\x85") + "b", R"("a\xc2\x85b")"},
      {std::string("a\xe2\x80\xa8") + "b", R"("a\xe2\x80\xa8b")"},
      {"\"q\"\n", R"("\"q\"\x0a")"},
  };
  // Each case is checked on its own, and the text is streamed on failure to name the case.
  for (const auto& c : cases) {
    EXPECT_EQ(shown_text(c.text), c.shown) << c.text;
  }
}

// A null payload pointer means the case runs without a payload.
struct ReasonCase {
  const char* payload;  // nullptr: absent
  std::string reason;
};

// Only a string "reason" member of an object payload is taken, the empty string included. Every
// other shape, or no payload at all, yields the fixed fallback text.
TEST(ErrorReason, TakesOnlyAStringReason) {
  const ReasonCase cases[] = {
      {R"({"reason":"peer offline"})", "peer offline"},
      {R"({"reason":""})", ""},
      {R"({"reason":"a","other":1})", "a"},
      {R"({"reason":42})", "причина не указана"},
      {R"({"reason":null})", "причина не указана"},
      {R"(["reason"])", "причина не указана"},
      {R"("reason")", "причина не указана"},
      {R"({})", "причина не указана"},
      {nullptr, "причина не указана"},
  };
  for (const auto& c : cases) {
    SignalingMessage message{"error", std::nullopt, std::nullopt, std::nullopt};
    // A case with no payload text leaves payload absent, as the envelope was built.
    if (c.payload)
      message.payload = parsed(c.payload);
    EXPECT_EQ(error_reason(message), c.reason) << (c.payload ? c.payload : "absent");
  }
}

// The reason also comes through a message produced by the reader, not only one built in code.
TEST(ErrorReason, ReadsTheReasonOfAReceivedError) {
  auto read = deserialize_signaling_message(
      R"({"type":"error","from":null,"to":null,"payload":{"reason":"unknown peer"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(error_reason(*read), "unknown peer");
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
