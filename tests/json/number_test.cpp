#include "remote_desktop_core/json/number.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::json {
namespace {

Number read_number(const std::string& text) {
  const auto value = parse(text);
  EXPECT_TRUE(value && value->if_number()) << text;
  return value && value->if_number() ? *value->if_number() : Number(0);
}

struct FormCase {
  const char* text;
  bool integer;
};

TEST(NumberTest, IntegerOrFractionalByWrittenFormAndTextKept) {
  const FormCase cases[] = {
      {"0", true},
      {"-0", true},
      {"123456789012345678901234567890", true},
      {"-123456789012345678901234567890", true},
      {"1.0", false},
      {"1e3", false},
      {"1E3", false},
      {"1e-3", false},
      {"-0.0", false},
      {"12.5E+2", false},
  };
  for (const auto& c : cases) {
    const Number number = read_number(c.text);
    EXPECT_EQ(number.text(), c.text);
    EXPECT_EQ(number.is_integer(), c.integer) << c.text;
  }
}

struct IntegerCase {
  const char* text;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;
};

TEST(NumberTest, IntegerAccessorsRefuseOverflowInsteadOfWrapping) {
  constexpr auto no = std::nullopt;
  const IntegerCase cases[] = {
      {"0", 0, 0u, 0, 0u},
      {"-0", 0, 0u, 0, 0u},
      {"2147483647", 2147483647, 2147483647u, 2147483647, 2147483647u},
      {"2147483648", 2147483648, 2147483648u, no, 2147483648u},
      {"-2147483648", -2147483648LL, no, std::numeric_limits<std::int32_t>::min(), no},
      {"-2147483649", -2147483649LL, no, no, no},
      {"4294967295", 4294967295LL, 4294967295u, no, 4294967295u},
      {"4294967296", 4294967296LL, 4294967296u, no, no},
      {"-1", -1, no, -1, no},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u, no,
       no},
      {"9223372036854775808", no, 9223372036854775808u, no, no},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), no, no, no},
      {"-9223372036854775809", no, no, no, no},
      {"18446744073709551615", no, std::numeric_limits<std::uint64_t>::max(), no, no},
      {"18446744073709551616", no, no, no, no},
      {"1.0", no, no, no, no},
      {"1e2", no, no, no, no},
  };
  for (const auto& c : cases) {
    const Number number = read_number(c.text);
    EXPECT_EQ(number.as_i64(), c.i64) << c.text;
    EXPECT_EQ(number.as_u64(), c.u64) << c.text;
    EXPECT_EQ(number.as_i32(), c.i32) << c.text;
    EXPECT_EQ(number.as_u32(), c.u32) << c.text;
  }
  EXPECT_EQ(read_number("255").as<std::uint8_t>(), std::uint8_t{255});
  EXPECT_EQ(read_number("256").as<std::uint8_t>(), std::nullopt);
  EXPECT_EQ(read_number("-128").as<std::int8_t>(), std::int8_t{-128});
  EXPECT_EQ(read_number("-129").as<std::int8_t>(), std::nullopt);
}

TEST(NumberTest, AsDoubleIsNearestAndUnderflowsToSignedZero) {
  EXPECT_EQ(read_number("1.5").as_double(), 1.5);
  EXPECT_EQ(read_number("-2.5e1").as_double(), -25.0);
  EXPECT_EQ(read_number("123456789012345678901234567890").as_double(), 1.2345678901234568e29);
  EXPECT_EQ(read_number("1.7976931348623157e308").as_double(), std::numeric_limits<double>::max());
  const double tiny = read_number("1e-400").as_double().value();
  EXPECT_EQ(tiny, 0.0);
  EXPECT_FALSE(std::signbit(tiny));
  const double negative_tiny = read_number("-0.000001e-400").as_double().value();
  EXPECT_EQ(negative_tiny, 0.0);
  EXPECT_TRUE(std::signbit(negative_tiny));
}

struct ValueCase {
  std::string text;
  std::optional<double> value;  // none: beyond a double
};

// The grammar sets no bound on an exponent or on the digits before it. A text of any length
// reads as the double nearest its value (correctly rounded, as Python's float() reads it), and
// a zero is zero whatever its exponent; the text is kept as written.
TEST(NumberTest, NumbersOfAnyLengthReadAsTheNearestDouble) {
  const std::string zeros(400, '0');
  std::string long_mantissa;
  for (int i = 0; i < 80; ++i) {
    long_mantissa += "1234567890";
  }
  const ValueCase cases[] = {
      {"0e999", 0.0},
      {"0E+309", 0.0},
      {"-0.0e400", -0.0},
      {"0.000e99999999999999999999", 0.0},
      {"0.1e309", 1e308},
      {"0.00001e310", 1e305},
      {"1e-99999", 0.0},
      // Long zeros before the exponent, in the integer part and in the fraction.
      {"1" + zeros + "e-400", 1.0},
      {"-1" + zeros + ".0e-400", -1.0},
      {"0." + zeros + "1e401", 1.0},
      {"1" + zeros, std::nullopt},
      {"1" + zeros.substr(0, 308), 1e308},
      {std::string(309, '9'), std::nullopt},
      {"0." + zeros + zeros + "e1000", 0.0},
      // Long mantissas, where the digits far out decide the rounding.
      {long_mantissa + "e-790", 1234567890.1234567},
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993" + zeros + "1e-401", 9007199254740994.0},
      {"0.1" + zeros + zeros + "1", 0.1},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 5e-324},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    const Number number = read_number(c.text);
    EXPECT_EQ(number.text(), c.text);
    const std::optional<double> value = number.as_double();
    EXPECT_EQ(value, c.value) << c.text.substr(0, 60);
    if (value && c.value) {
      EXPECT_EQ(std::signbit(*value), std::signbit(*c.value)) << c.text.substr(0, 60);
    }
  }
  // The exponent's digits are not touched anywhere else: in strings and keys they stay.
  const auto mixed = parse(R"({"1e999":["x\"2e999", 3e999, 0e999, 4e3]})");
  ASSERT_TRUE(mixed) << mixed.error().text();
  const Value* member = mixed->if_object()->find_last("1e999");
  ASSERT_NE(member, nullptr);
  const Array& items = *member->if_array();
  EXPECT_EQ(items[0], Value("x\"2e999"));
  EXPECT_EQ(items[1].if_number()->text(), "3e999");
  EXPECT_EQ(items[2].if_number()->text(), "0e999");
  EXPECT_EQ(items[3].if_number()->text(), "4e3");
}

struct DoubleCase {
  double value;
  const char* text;
};

TEST(NumberTest, DoublesAreWrittenInSerdeForm) {
  const DoubleCase cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    const auto number = Number::from_double(c.value);
    ASSERT_TRUE(number);
    EXPECT_EQ(number->text(), c.text);
    EXPECT_FALSE(number->is_integer());
    // The text reads back to the same double.
    EXPECT_EQ(read_number(c.text).as_double(), c.value) << c.text;
  }
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Number::from_double(-std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace remote_desktop_core::json
