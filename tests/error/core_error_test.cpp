#include "remote_desktop_core/error/core_error.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace remote_desktop_core::error {
namespace {

struct TextCase {
  CoreError error;
  const char* text;
};

TEST(CoreErrorTest, TextIsPrefixThenDetailForEveryKind) {
  const TextCase cases[] = {
      {CoreError::capture("кадр ещё не готов"), "Capture error: кадр ещё не готов"},
      {CoreError::encoding("x"), "Encoding error: x"},
      {CoreError::decoding("x"), "Decoding error: x"},
      {CoreError::network("Not connected"), "Network error: Not connected"},
      {CoreError::input("x"), "Input error: x"},
      {CoreError::connection("Подключение отменено"), "Connection error: Подключение отменено"},
      {CoreError::signaling("x"), "Signaling error: x"},
      {CoreError::auth("Неверный пароль"), "Ошибка авторизации: Неверный пароль"},
      {CoreError::io_without_code("stream did not contain valid UTF-8"),
       "IO error: stream did not contain valid UTF-8"},
      // The detail is written unchanged: no quotes, no trimming, braces kept.
      {CoreError::network("  {} \"q\"\n"), "Network error:   {} \"q\"\n"},
      {CoreError::connection(""), "Connection error: "},
      {CoreError::auth(""), "Ошибка авторизации: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    std::ostringstream out;
    EXPECT_TRUE(fmt_core_error(c.error, out));
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(fmt::format("[{}]", c.error), std::string("[") + c.text + "]");
  }
}

TEST(CoreErrorTest, KindsKeepTheirOrder) {
  const ErrorKind order[] = {ErrorKind::Capture, ErrorKind::Encoding, ErrorKind::Decoding,
                             ErrorKind::Network, ErrorKind::Input,    ErrorKind::Connection,
                             ErrorKind::Signaling, ErrorKind::Auth,   ErrorKind::Io};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int>(order[i]), i);
  EXPECT_EQ(CoreError::io(std::error_code(EACCES, std::system_category())).kind(), ErrorKind::Io);
}

TEST(CoreErrorTest, IoDetailIsSystemMessageThenCode) {
  const CoreError denied = CoreError::io(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(denied.text(), std::string("IO error: ") + std::strerror(EACCES) + " (os error 13)");
  EXPECT_EQ(denied.text(), "IO error: Permission denied (os error 13)");
  EXPECT_EQ(denied.io_code().value(), EACCES);
}

TEST(CoreErrorTest, SinkThatRefusesIsReported) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(fmt_core_error(CoreError::network("x"), out));
}

TEST(CoreErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 7;
  Result<int> failed = CoreError::connection("Нет активной сессии");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.error().text(), "Connection error: Нет активной сессии");
  EXPECT_THROW((void)failed.value(), std::logic_error);
}

}  // namespace
}  // namespace remote_desktop_core::error
