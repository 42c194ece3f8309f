#include "remote_desktop_core/json/parser.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

namespace remote_desktop_core::json {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A read-only view of the text for RapidJSON. Unlike its own string stream it is not copied
// into the parsing functions, so Tell() inside a handler is the offset just past the token.
// A NUL byte reads as the end of the text, as it does for RapidJSON; parse() checks that the
// value really ends where the text does.
//
// RapidJSON 1.1.0 computes each number's value while it scans, and refuses some the grammar
// allows: an exponent above 308 whatever comes before it ("0e999", whose value is 0), and an
// integer part of more than about 308 digits whatever follows ("1" and 400 zeros "e-400",
// whose value is 1). The handler reads the number's own text and leaves its range to whoever
// needs the value, so the stream shows RapidJSON every exponent digit as '0' and hides the
// integer part's digits past the first few. The stream follows the scan to know where it is:
// RapidJSON has checked every byte taken before, so the text so far is valid JSON.
class TextStream {
 public:
  using Ch = char;

  explicit TextStream(std::string_view text) : text_(text) {}

  Ch Peek() const { return offset_ < text_.size() ? shown(text_[offset_]) : '\0'; }
  Ch Take() {
    if (offset_ >= text_.size()) {
      return '\0';
    }
    const char c = text_[offset_++];
    const char out = shown(c);
    follow(c);
    if (part_ == Part::integer && integer_digits_ == SHOWN_INTEGER_DIGITS) {
      while (offset_ < text_.size() && is_digit(text_[offset_])) {
        ++offset_;
      }
    }
    return out;
  }
  std::size_t Tell() const { return offset_; }

  // Only in-place parsing writes to the input stream; it is not used.
  Ch* PutBegin() {
    assert(false);
    return nullptr;
  }
  void Put(Ch) { assert(false); }
  void Flush() {}
  std::size_t PutEnd(Ch*) {
    assert(false);
    return 0;
  }

 private:
  // Far below the length at which RapidJSON's running value passes DBL_MAX / 10.
  static constexpr std::size_t SHOWN_INTEGER_DIGITS = 20;

  enum class Part { none, integer, fraction, exponent };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  char shown(char c) const { return part_ == Part::exponent && is_digit(c) ? '0' : c; }

  // Where the byte just taken leaves the scan: inside a string or not, and in which part of a
  // number. Outside strings a '-' or a digit can only begin a number, and an 'e' or 'E' right
  // after a digit can only begin an exponent.
  void follow(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return;
    }
    switch (part_) {
      case Part::integer:
        if (is_digit(c)) {
          ++integer_digits_;
          return;
        }
        if (c == '.') {
          part_ = Part::fraction;
          return;
        }
        break;
      case Part::fraction:
        if (is_digit(c)) {
          return;
        }
        break;
      case Part::exponent:
        if (is_digit(c) || c == '+' || c == '-') {
          return;
        }
        break;
      case Part::none:
        break;
    }
    if ((c == 'e' || c == 'E') && (part_ == Part::integer || part_ == Part::fraction)) {
      part_ = Part::exponent;
    } else if (c == '-' || is_digit(c)) {
      part_ = Part::integer;
      integer_digits_ = is_digit(c) ? 1 : 0;
    } else {
      part_ = Part::none;
      in_string_ = c == '"';
    }
  }

  std::string_view text_;
  std::size_t offset_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Part part_ = Part::none;
  std::size_t integer_digits_ = 0;
};

// Turns byte offsets into positions the way serde_json counts them: the byte at `offset` is
// reported with its 1-based column, the end of the text with the column of the last byte.
// Offsets mostly arrive in increasing order, so the scan resumes where it stopped.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    const std::size_t end = std::min(text_.size(), offset + 1);
    if (end < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    while (scanned_ < end) {
      const void* newline = std::memchr(text_.data() + scanned_, '\n', end - scanned_);
      if (newline == nullptr) {
        scanned_ = end;
        break;
      }
      ++line_;
      line_start_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
      scanned_ = line_start_;
    }
    return {line_, end - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The offset of the first escape in the string token at `start` that decodes to a trailing
// surrogate on its own. The token has passed RapidJSON's checks, so every escape is complete
// and every leading surrogate is followed by its trailing one.
std::size_t find_lone_trailing_surrogate(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    unsigned code = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      code = code * 16 + digit;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return i;
    }
    i += (code >= 0xD800 && code <= 0xDBFF) ? 12 : 6;
  }
  return start;
}

// RapidJSON decodes an escaped trailing surrogate without its leading one into the three
// bytes ED B0..BF xx, which are not UTF-8. Raw text is validated, so such bytes in a decoded
// string can only come from an escape.
bool holds_encoded_surrogate(std::string_view decoded) {
  for (std::size_t i = 0; i + 1 < decoded.size(); ++i) {
    if (static_cast<unsigned char>(decoded[i]) == 0xED &&
        static_cast<unsigned char>(decoded[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

char last_token_byte_before(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    --offset;
    if (!is_space(text[offset])) {
      return text[offset];
    }
  }
  return '\0';
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// RapidJSON places escape faults at the escape's backslash, also when the fault is that the
// text ends inside the escape or inside the trailing surrogate's escape that must follow.
bool escape_runs_to_end(std::string_view text, std::size_t offset) {
  constexpr std::string_view pattern = "\\uHHHH\\uHHHH";
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (offset + k >= text.size()) {
      return true;
    }
    const char c = text[offset + k];
    const bool matches =
        pattern[k] == 'H' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c == pattern[k];
    if (!matches) {
      return false;
    }
  }
  return false;
}

// What serde_json says when the text ends inside a value.
std::string describe_end_of_text(rapidjson::ParseErrorCode code, std::string_view text) {
  using namespace rapidjson;
  const char before = last_token_byte_before(text, text.size());
  switch (code) {
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
    case kParseErrorStringInvalidEncoding:
      return "EOF while parsing a string";
    case kParseErrorObjectMissName:
      return before == ',' ? "EOF while parsing a value" : "EOF while parsing an object";
    case kParseErrorObjectMissColon:
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "EOF while parsing an object";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "EOF while parsing a list";
    default:
      return before == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
  }
}

// What serde_json says about a fault at `offset`, a byte inside the text.
std::string describe_fault(rapidjson::ParseErrorCode code, std::string_view text,
                           std::size_t offset) {
  using namespace rapidjson;
  const auto byte = static_cast<unsigned char>(text[offset]);
  constexpr const char* control_character =
      "control character (\\u0000-\\u001F) found while parsing a string";
  switch (code) {
    case kParseErrorValueInvalid: {
      if (byte == ']' && last_token_byte_before(text, offset) == ',') {
        return "trailing comma";
      }
      std::size_t token = offset;
      while (token > 0 && is_word_byte(text[token - 1])) {
        --token;
      }
      if (token == offset) {
        return "expected value";
      }
      return (text[token] == '-' || (text[token] >= '0' && text[token] <= '9')) ? "invalid number"
                                                                                : "expected ident";
    }
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    case kParseErrorObjectMissName:
      return byte == '}' ? "trailing comma" : "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringMissQuotationMark:
      return control_character;  // a NUL byte inside the string
    case kParseErrorStringEscapeInvalid:
      return byte < 0x20 ? control_character : "invalid escape";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      // `offset` is the leading surrogate's escape; a pair continues six bytes later.
      return text.substr(offset + 6, 2) == "\\u" ? "lone leading surrogate in hex escape"
                                                 : "unexpected end of hex escape";
    case kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    default:
      return "expected value";
  }
}

}  // namespace

namespace detail {

// RapidJSON SAX handler that builds the value tree. It keeps its own stack of open
// containers, refuses to open one past the depth limit, and works out every value's position
// from the offsets the stream reports.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  TreeBuilder(std::string_view text, const TextStream& stream, std::size_t max_depth)
      : text_(text), stream_(stream), lines_(text), max_depth_(max_depth) {}

  bool Null() { return add_scalar(Value(nullptr)); }
  bool Bool(bool value) { return add_scalar(Value(value)); }

  // RapidJSON's copy is the number as the stream showed it; the number is read from the text
  // itself, which ends where the stream stands. Its range is for the value's reader to judge:
  // a member nobody reads is skipped whatever its number.
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    const std::size_t start = token_start();
    std::string written(text_.substr(start, stream_.Tell() - start));
    const bool integer = written.find_first_of(".eE") == std::string::npos;
    Value value(Number(std::move(written), integer));
    value.set_position(lines_.at(start));
    return add(std::move(value));
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    std::string decoded(text, length);
    const std::size_t start = token_start();
    if (holds_encoded_surrogate(decoded)) {
      return fail("lone trailing surrogate in hex escape",
                  find_lone_trailing_surrogate(text_, start));
    }
    Value value(std::move(decoded));
    value.set_position(lines_.at(start));
    return add(std::move(value));
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::size_t start = token_start();
    Frame& frame = stack_.back();
    frame.key.assign(text, length);
    if (holds_encoded_surrogate(frame.key)) {
      return fail("lone trailing surrogate in hex escape",
                  find_lone_trailing_surrogate(text_, start));
    }
    frame.key_position = lines_.at(start);
    return true;
  }

  bool StartObject() { return open(Value(Object{})); }
  bool StartArray() { return open(Value(Array{})); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // The fault a handler method stopped the parse for.
  const std::optional<ParseError>& error() const { return error_; }
  Value take_root() { return std::move(root_); }
  Position position_of(std::size_t offset) { return lines_.at(offset); }

 private:
  struct Frame {
    Value container;
    std::string key;
    Position key_position;
  };

  // Between two tokens there is only white space, ',' and ':'; the scalar or key being
  // reported starts at the first other byte after the previous token.
  std::size_t token_start() {
    std::size_t i = scanned_;
    while (i < text_.size() && (is_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) {
      ++i;
    }
    scanned_ = stream_.Tell();
    return i;
  }

  bool add_scalar(Value value) {
    value.set_position(lines_.at(token_start()));
    return add(std::move(value));
  }

  bool add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* array = top.container.if_array()) {
      array->push_back(std::move(value));
    } else {
      top.container.if_object()->add(std::move(top.key), std::move(value), top.key_position);
    }
    return true;
  }

  // Called before RapidJSON takes the bracket, so Tell() is the bracket itself.
  bool open(Value container) {
    const std::size_t bracket = stream_.Tell();
    if (stack_.size() >= max_depth_) {
      return fail("recursion limit exceeded", bracket);
    }
    container.set_position(lines_.at(bracket));
    stack_.push_back(Frame{std::move(container), {}, {}});
    scanned_ = bracket + 1;
    return true;
  }

  bool close() {
    const std::size_t bracket = stream_.Tell();
    Value container = std::move(stack_.back().container);
    stack_.pop_back();
    container.set_position(container.position(), lines_.at(bracket));
    scanned_ = bracket + 1;
    return add(std::move(container));
  }

  bool fail(std::string description, std::size_t offset) {
    error_ = ParseError(std::move(description), lines_.at(offset));
    return false;
  }

  std::string_view text_;
  const TextStream& stream_;
  LineIndex lines_;
  std::size_t max_depth_;
  std::size_t scanned_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<ParseError> error_;
};

}  // namespace detail

ParseResult<Value> parse(std::string_view text, ParseOptions options) {
  constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseNumbersAsStringsFlag |
                             rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  TextStream stream(text);
  detail::TreeBuilder builder(text, stream, options.max_depth);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && builder.error()) {
      return *builder.error();
    }
    const std::size_t offset = result.Offset();
    const bool in_escape = result.Code() == rapidjson::kParseErrorStringUnicodeEscapeInvalidHex ||
                           result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    if (offset >= text.size() || (in_escape && escape_runs_to_end(text, offset))) {
      return ParseError(describe_end_of_text(result.Code(), text),
                        builder.position_of(text.size()));
    }
    return ParseError(describe_fault(result.Code(), text, offset), builder.position_of(offset));
  }
  std::size_t rest = stream.Tell();
  while (rest < text.size() && is_space(text[rest])) {
    ++rest;
  }
  if (rest < text.size()) {
    return ParseError("trailing characters", builder.position_of(rest));
  }
  return builder.take_root();
}

}  // namespace remote_desktop_core::json
