#include "remote_desktop_core/connection/session_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace remote_desktop_core::connection {
namespace {

TEST(SessionIdTest, TextFormIsThreeZeroPaddedGroups) {
  const std::pair<SessionId, const char*> cases[] = {
      {1234567, "001-234-567"}, {0, "000-000-000"},           {999'999'999, "999-999-999"},
      {1000, "000-001-000"},    {100'000'000, "100-000-000"}, {7, "000-000-007"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(format_session_id(id), text);
    EXPECT_EQ(parse_session_id(text), id) << text;
  }
}

TEST(SessionIdTest, ParsingKeepsOnlyAsciiDigitsAndNeedsExactlyNine) {
  const std::pair<const char*, std::optional<SessionId>> cases[] = {
      {"001-234-567", 1234567},
      {"001234567", 1234567},
      {"001 234 567", 1234567},
      {" 0-0-0-0-0-0-0-0-0 ", 0},
      {"a1b2c3d4e5f6g7h8i9", 123456789},
      {"12345678", std::nullopt},
      {"0123456789", std::nullopt},
      {"12-34", std::nullopt},
      {"", std::nullopt},
      {"---------", std::nullopt},
      // Arabic-Indic and full-width digits are not ASCII digits.
      {"\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667", std::nullopt},
      {"00\u0661234567", std::nullopt},
      {"\uFF10\uFF10\uFF11234567", std::nullopt},
      {"00\uFF11-1234567", 1234567},
  };
  for (const auto& [text, id] : cases)
    EXPECT_EQ(parse_session_id(text), id) << text;
  EXPECT_EQ(collect_ascii_digits("a1-\u0662 3\u00B9"), "13");
}

TEST(SessionIdTest, GeneratedIdsSpanTheWholeRange) {
  std::set<SessionId> seen;
  SessionId low = SESSION_ID_COUNT;
  SessionId high = 0;
  for (int i = 0; i < 2000; ++i) {
    const SessionId id = generate_session_id();
    ASSERT_LT(id, SESSION_ID_COUNT);
    low = std::min(low, id);
    high = std::max(high, id);
    seen.insert(id);
  }
  // 2000 uniform draws: the chance of missing either tenth of the range is below 1e-90.
  EXPECT_LT(low, 100'000'000u);
  EXPECT_GT(high, 900'000'000u);
  EXPECT_GT(seen.size(), 1990u);
}

}  // namespace
}  // namespace remote_desktop_core::connection
