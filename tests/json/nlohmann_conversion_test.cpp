#include "remote_desktop_core/json/nlohmann_conversion.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/writer.hpp"

namespace remote_desktop_core::json {
namespace {

using Type = nlohmann::json::value_t;

struct NumberCase {
  const char* text;
  Type type;
  nlohmann::json value;
};

TEST(NlohmannConversionTest, NumbersTakeTheKindSerdeJsonWouldHold) {
  const NumberCase cases[] = {
      {"5", Type::number_unsigned, 5u},
      {"0", Type::number_unsigned, 0u},
      {"-5", Type::number_integer, -5},
      {"18446744073709551615", Type::number_unsigned, 18446744073709551615u},
      {"-9223372036854775808", Type::number_integer, std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551616", Type::number_float, 18446744073709551616.0},
      {"-9223372036854775809", Type::number_float, -9223372036854775809.0},
      {"1.0", Type::number_float, 1.0},
      {"-2.5e-3", Type::number_float, -0.0025},
      {"1e-400", Type::number_float, 0.0},
  };
  for (const auto& c : cases) {
    const nlohmann::json converted = to_nlohmann(parse(c.text).value());
    EXPECT_EQ(converted.type(), c.type) << c.text;
    EXPECT_EQ(converted, c.value) << c.text;
  }
}

TEST(NlohmannConversionTest, ObjectsKeepEachKeyOnceWithTheLastValue) {
  const auto value =
      parse(R"({"iceServers":[1],"b":{"x":1,"x":[true]},"iceServers":[{"urls":[]}]})");
  ASSERT_TRUE(value);
  const nlohmann::json converted = to_nlohmann(*value);
  EXPECT_EQ(converted, nlohmann::json::parse(R"({"b":{"x":[true]},"iceServers":[{"urls":[]}]})"));
  // Written back sorted by key, as serde_json's map is.
  EXPECT_EQ(std::move(Writer().value(converted)).finish().value(),
            R"({"b":{"x":[true]},"iceServers":[{"urls":[]}]})");
}

TEST(NlohmannConversionTest, RoundTripsAndLosesNoContent) {
  const auto value = parse(R"({"a":[null,true,"é\u0000",-7,7,0.25,{"k":{}}],"b":[]})");
  ASSERT_TRUE(value);
  const Value back = from_nlohmann(to_nlohmann(*value));
  EXPECT_EQ(back, *value);
  EXPECT_FALSE(back.position().known());
  EXPECT_EQ(write(back).value(), R"({"a":[null,true,"é\u0000",-7,7,0.25,{"k":{}}],"b":[]})");
}

TEST(NlohmannConversionTest, FromNlohmannWritesFloatsInSerdeFormAndNonFiniteAsNull) {
  nlohmann::json source = nlohmann::json::array(
      {2.0, 1e300, -0.0, std::numeric_limits<double>::infinity(),
       std::numeric_limits<double>::quiet_NaN(), nlohmann::json::binary({1, 2})});
  const Value converted = from_nlohmann(source);
  EXPECT_EQ(write(converted).value(), "[2.0,1e300,-0.0,null,null,null]");
  EXPECT_FALSE((*converted.if_array())[0].if_number()->is_integer());
}

}  // namespace
}  // namespace remote_desktop_core::json
