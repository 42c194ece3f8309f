#include "remote_desktop_core/connection/password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "remote_desktop_core/log/capture_sink.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr std::string_view AUTH_TARGET = "remote_desktop_core::connection::auth";

// Made by the reference `argon2` command-line tool, not by this code:
//   printf '%s' 'Пароль-123' | argon2 'vantu-salt-16byt' -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr std::string_view KNOWN_PASSWORD = "Пароль-123";
constexpr std::string_view KNOWN_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$dmFudHUtc2FsdC0xNmJ5dA$"
    "9LkTLUb8fiWndwGsLiAlIv8zp34U9USP3nvPI+QMkqE";

// The same tool with cheap settings, for "otherpass" and the salt "saltsaltsalt".
constexpr std::string_view ARGON2I =
    "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg";
constexpr std::string_view ARGON2D =
    "$argon2d$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$LLz6dYMjhalCE0ogkTgPlQ";
// Version 16, two lanes, 24-byte output.
constexpr std::string_view ARGON2ID_V16 =
    "$argon2id$v=16$m=64,t=3,p=2$c2FsdHNhbHRzYWx0$jhfZTjDXjtsiB7N/xMkAx1h+qdrwsmtU";
// Version 16 with the version field left out, as Argon2 before version 19 wrote it.
constexpr std::string_view ARGON2I_NO_VERSION =
    "$argon2i$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$PdObTLZzWphpM4B/BDmw+Q";
// A 4-byte output, the shortest Argon2 makes.
constexpr std::string_view ARGON2ID_SHORT_OUTPUT =
    "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$MxyTEA";

struct LengthCase {
  const char* name;
  std::string password;
  bool accepted;
};

TEST(HashPasswordTest, LengthIsCountedInCharacters) {
  const LengthCase cases[] = {
      {"empty", "", false},
      {"five ASCII", "12345", false},
      {"six ASCII", "123456", true},
      {"five Cyrillic (ten bytes)", "абвгд", false},
      {"six Cyrillic (twelve bytes)", "абвгде", true},
      {"three emoji (twelve bytes)", "\U0001F600\U0001F600\U0001F600", false},
      {"five letters and a blank", "abcde ", true},
  };
  for (const auto& c : cases) {
    const auto hash = hash_password(c.password);
    if (c.accepted) {
      ASSERT_TRUE(hash.has_value()) << c.name << ": " << hash.error();
      EXPECT_TRUE(verify_password(c.password, *hash)) << c.name;
    } else {
      ASSERT_TRUE(hash.has_error()) << c.name;
      EXPECT_EQ(hash.error().kind(), error::ErrorKind::Connection) << c.name;
      EXPECT_EQ(hash.error().text(), "Connection error: Пароль короче 6 символов") << c.name;
    }
  }
}

TEST(HashPasswordTest, FormIsArgon2idWithFixedParametersAndFreshSalt) {
  const std::string password = "correct horse";
  const auto first = hash_password(password);
  const auto second = hash_password(password);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  for (const auto& hash : {*first, *second}) {
    EXPECT_EQ(hash.size(), 97u) << hash;
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_EQ(hash.substr(0, prefix.size()), prefix);
    const auto salt_end = hash.find('$', prefix.size());
    ASSERT_NE(salt_end, std::string::npos);
    EXPECT_EQ(salt_end - prefix.size(), 22u) << "salt of 16 bytes";
    EXPECT_EQ(hash.size() - salt_end - 1, 43u) << "output of 32 bytes";
    EXPECT_EQ(hash.find_first_of("=\n ", prefix.size()), std::string::npos) << "no padding";
    EXPECT_TRUE(verify_password(password, hash));
  }
  EXPECT_NE(*first, *second);
}

TEST(HashPasswordTest, NeitherPasswordNorHashIsLogged) {
  log::CaptureSink sink;
  const auto hash = hash_password("секрет-пароль");
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(verify_password("секрет-пароль", *hash));
  EXPECT_FALSE(verify_password("не тот пароль", *hash));
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.message.find("секрет"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(hash->substr(31)), std::string::npos) << line.message;
  }
}

struct VerifyCase {
  const char* name;
  std::string password;
  std::string stored;
  bool matches;
};

TEST(VerifyPasswordTest, WellFormedStringsAreRecomputedWithTheirOwnSettings) {
  const std::string kat{KNOWN_HASH};
  const VerifyCase cases[] = {
      {"known answer", std::string(KNOWN_PASSWORD), kat, true},
      {"other letter case", "пароль-123", kat, false},
      {"trailing blank", "Пароль-123 ", kat, false},
      {"prefix of the password", "Пароль-12", kat, false},
      {"empty password", "", kat, false},
      {"argon2i", "otherpass", std::string(ARGON2I), true},
      {"argon2d", "otherpass", std::string(ARGON2D), true},
      {"argon2d, wrong password", "otherPass", std::string(ARGON2D), false},
      {"version 16, two lanes, 24 bytes", "otherpass", std::string(ARGON2ID_V16), true},
      {"no version field means 16", "otherpass", std::string(ARGON2I_NO_VERSION), true},
      {"4-byte output", "otherpass", std::string(ARGON2ID_SHORT_OUTPUT), true},
      // Each setting is taken from the string: changing one no longer reproduces the output.
      {"variant changed", "otherpass",
       "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg", false},
      {"version changed", "otherpass",
       "$argon2i$v=16$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg", false},
      {"memory changed", "otherpass",
       "$argon2i$v=19$m=16,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg", false},
      {"passes changed", "otherpass",
       "$argon2i$v=19$m=8,t=2,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg", false},
      {"salt changed", "otherpass",
       "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx1$hGS3i9ffFSl2WukHDGEPgg", false},
      {"output truncated to 12 bytes", "otherpass",
       "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukH", false},
      {"parameters in another order", "otherpass",
       "$argon2i$v=19$p=1,t=1,m=8$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg", true},
  };
  log::CaptureSink sink;
  for (const auto& c : cases) {
    EXPECT_EQ(verify_password(c.password, c.stored), c.matches) << c.name;
  }
  EXPECT_TRUE(sink.messages(AUTH_TARGET).empty());
}

struct RejectedCase {
  const char* name;
  std::string stored;
};

TEST(VerifyPasswordTest, StringsArgon2CannotUseAreRefusedWithoutLogging) {
  const RejectedCase cases[] = {
      {"other algorithm", "$pbkdf2-sha256$i=1000$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"unknown Argon2 name", "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"no parameters", "$argon2i$v=19$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"unknown version", "$argon2i$v=20$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"parameter missing", "$argon2i$v=19$m=8,t=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"secret key id",
       "$argon2i$v=19$m=8,t=1,p=1,keyid=abc$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"non-decimal memory", "$argon2i$v=19$m=8k,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"memory below 8 KiB per lane",
       "$argon2i$v=19$m=4,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"zero passes", "$argon2i$v=19$m=8,t=0,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
      {"zero lanes", "$argon2i$v=19$m=8,t=1,p=0$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg"},
  };
  log::CaptureSink sink;
  for (const auto& c : cases)
    EXPECT_FALSE(verify_password("otherpass", c.stored)) << c.name;
  EXPECT_TRUE(sink.messages(AUTH_TARGET).empty());
}

struct MalformedCase {
  const char* name;
  std::string stored;
  const char* fault;
};

TEST(VerifyPasswordTest, MalformedStringsGiveFalseAndOneErrorLine) {
  const std::string kat{KNOWN_HASH};
  const MalformedCase cases[] = {
      {"empty", "", "empty string"},
      {"truncated inside the hash", kat.substr(0, kat.size() - 38), "invalid Base64 in the hash"},
      {"truncated after a separator", kat.substr(0, kat.size() - 43), "empty field"},
      {"no leading dollar", kat.substr(1), "the string does not begin with `$`"},
      {"blank in front", " " + kat, "the string does not begin with `$`"},
      {"line feed after it", kat + "\n", "invalid Base64 in the hash"},
      {"upper-case identifier", "$Argon2id" + kat.substr(9), "invalid algorithm identifier"},
      {"empty version", "$argon2id$v=$m=19456,t=2,p=1$dmFudHUtc2FsdC0xNmJ5dA$AAAA",
       "invalid version"},
      {"duplicate parameter", "$argon2id$v=19$m=8,m=8,p=1$c2FsdHNhbHRzYWx0$AAAA",
       "duplicate parameter"},
      {"parameter without value", "$argon2id$v=19$m=8,t,p=1$c2FsdHNhbHRzYWx0$AAAA",
       "parameter without value"},
      {"empty parameter value", "$argon2id$v=19$m=,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA",
       "invalid parameter value"},
      {"salt with a quote", "$argon2id$v=19$m=8,t=1,p=1$c2Fsd\"HNhbHRz$AAAA", "invalid salt"},
      {"padded hash", "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg==",
       "invalid Base64 in the hash"},
      {"hash with non-zero unused bits",
       "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3i9ffFSl2WukHDGEPgh",
       "invalid Base64 in the hash"},
      {"field after the hash", kat + "$AAAA", "unexpected field after the hash"},
      // What a truncated string looks like: a salt or hash missing, cut short, or no Base64.
      {"identifier only", "$argon2id", "no salt"},
      {"no salt and no hash", "$argon2id$v=19$m=19456,t=2,p=1", "no salt"},
      {"no hash", "$argon2id$v=19$m=19456,t=2,p=1$dmFudHUtc2FsdC0xNmJ5dA", "no hash"},
      {"salt cut, no hash", kat.substr(0, kat.size() - 50), "no hash"},
      {"salt below 8 bytes", "$argon2i$v=19$m=8,t=1,p=1$c2FsdA$hGS3i9ffFSl2WukHDGEPgg",
       "salt shorter than 8 bytes"},
      {"salt that is no Base64", "$argon2i$v=19$m=8,t=1,p=1$c2Fsd.hbHRzYWx0$hGS3i9ffFSl2WukHDGEPgg",
       "invalid Base64 in the salt"},
      {"output below 4 bytes", "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hGS3",
       "hash shorter than 4 bytes"},
  };
  for (const auto& c : cases) {
    log::CaptureSink sink;
    EXPECT_FALSE(verify_password(KNOWN_PASSWORD, c.stored)) << c.name;
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, log::Level::error) << c.name;
    EXPECT_EQ(lines[0].target, AUTH_TARGET) << c.name;
    EXPECT_EQ(lines[0].message, std::string("Хэш пароля в конфиге повреждён: ") + c.fault)
        << c.name;
  }
}

// A stored string cut anywhere is refused; wherever the cut leaves no usable salt or hash, up
// to a hash of five characters (under four bytes, or no Base64), it is reported as damaged.
// A longer rest of the hash is a well-formed hash that does not match.
TEST(VerifyPasswordTest, EveryTruncationIsRefusedAndReportedWhileTheHashIsUnusable) {
  const std::string kat{KNOWN_HASH};
  const std::size_t last_reported = kat.size() - 43 + 5;
  for (std::size_t length = 0; length < kat.size(); ++length) {
    log::CaptureSink sink;
    EXPECT_FALSE(verify_password(KNOWN_PASSWORD, kat.substr(0, length))) << length;
    const auto lines = sink.lines();
    EXPECT_LE(lines.size(), 1u) << length;
    if (length <= last_reported) {
      EXPECT_EQ(lines.size(), 1u) << kat.substr(0, length);
    }
  }
}

}  // namespace
}  // namespace remote_desktop_core::connection
