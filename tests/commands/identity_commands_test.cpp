#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/commands/command_harness.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using remote_desktop_tests::EVENT_DEADLINE;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IdentityCommandsTest, SessionIdIsShownInThreeGroups) {
  const struct {
    core::connection::SessionId id;
    const char* shown;
  } cases[] = {{1234567, "\"001-234-567\""},
               {0, "\"000-000-000\""},
               {999999999, "\"999-999-999\""},
               {100200300, "\"100-200-300\""}};
  for (const auto& c : cases) {
    HarnessOptions options;
    options.session_id = c.id;
    CommandHarness harness(options);
    EXPECT_EQ(harness.call("get_session_id"), Answer::json(c.shown)) << c.id;
    EXPECT_EQ(harness.call("get_session_id"), Answer::json(c.shown)) << c.id;
  }
}

// Lengths count Unicode characters, blanks included; a refusal changes nothing and logs
// nothing, an acceptance stores the hash of exactly the text sent.
TEST(IdentityCommandsTest, PasswordsOfFewerThanSixCharactersAreRefused) {
  const std::string too_short = "Connection error: Пароль короче 6 символов";
  const struct {
    const char* password;
    bool accepted;
  } cases[] = {{"123456", true}, {"12345", false}, {"абвгде", true}, {"абвгд", false},
               {" ab c ", true}, {"", false},      {"     ", false}};
  for (const auto& c : cases) {
    core::log::CaptureSink log;
    CommandHarness harness;
    const std::string args = std::string(R"({"password":")") + c.password + "\"}";
    const Answer answer = harness.call("set_password", args);
    const auto identity_file = harness.folder() / "vantu" / "identity.json";
    if (c.accepted) {
      EXPECT_EQ(answer, Answer::json("null")) << c.password;
      EXPECT_EQ(harness.call("has_password"), Answer::json("true"));
      EXPECT_EQ(log.messages(), (std::vector<std::string>{"Пароль доступа обновлён"}));
      auto identity = harness.state().identity.try_lock();
      ASSERT_TRUE(identity);
      ASSERT_TRUE((*identity)->password_hash);
      EXPECT_TRUE(core::connection::verify_password(c.password, *(*identity)->password_hash));
      EXPECT_NE(file_text(identity_file).find(*(*identity)->password_hash), std::string::npos);
    } else {
      EXPECT_EQ(answer, Answer::reject(too_short)) << c.password;
      EXPECT_EQ(harness.call("has_password"), Answer::json("false"));
      EXPECT_TRUE(log.lines().empty());
      EXPECT_FALSE(std::filesystem::exists(identity_file));
    }
  }
}

TEST(IdentityCommandsTest, NewPasswordReplacesTheStoredOneWithoutAskingForIt) {
  CommandHarness harness;
  EXPECT_EQ(harness.call("set_password", R"({"password":"first-one"})"), Answer::json("null"));
  EXPECT_EQ(harness.call("has_password"), Answer::json("true"));
  EXPECT_EQ(harness.call("set_password", R"({"password":"second-one"})"), Answer::json("null"));
  EXPECT_EQ(harness.call("has_password"), Answer::json("true"));
  // A refused one leaves the second in place.
  EXPECT_EQ(harness.call("set_password", R"({"password":"x"})").kind, Answer::Kind::reject);
  auto identity = harness.state().identity.try_lock();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(core::connection::verify_password("second-one", *(*identity)->password_hash));
  EXPECT_FALSE(core::connection::verify_password("first-one", *(*identity)->password_hash));
}

// The identity file cannot be written: the page is told, while the process goes on with the
// new password in memory.
TEST(IdentityCommandsTest, FailedSaveKeepsTheNewHashInMemory) {
  CommandHarness harness;
  {
    auto identity = harness.state().identity.try_lock();
    ASSERT_TRUE(identity);
    // The folder "vantu" cannot be created where a plain file is.
    std::ofstream(harness.folder() / "blocker") << "x";
    (*identity)->path = harness.folder() / "blocker" / "vantu" / "identity.json";
  }
  const Answer answer = harness.call("set_password", R"({"password":"secret-pass"})");
  EXPECT_EQ(answer.kind, Answer::Kind::reject);
  EXPECT_TRUE(answer.text.starts_with("IO error: ")) << answer;
  EXPECT_EQ(harness.call("has_password"), Answer::json("true"));
  auto identity = harness.state().identity.try_lock();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(core::connection::verify_password("secret-pass", *(*identity)->password_hash));
}

TEST(IdentityCommandsTest, PasswordArgumentMustBeAString) {
  core::log::CaptureSink log;
  CommandHarness harness;
  const std::string prefix = "invalid args `password` for command `set_password`: ";
  EXPECT_EQ(harness.call("set_password", "{}"),
            Answer::reject(prefix + "command set_password missing required key password"));
  EXPECT_EQ(harness.call("set_password", R"({"password":123456})"),
            Answer::reject(prefix + "invalid type: integer `123456`, expected a string"));
  EXPECT_EQ(harness.call("has_password"), Answer::json("false"));
  EXPECT_TRUE(log.lines().empty());
}

// has_password asked while set_password holds the identity to hash waits for it, and then sees
// its outcome.
TEST(IdentityCommandsTest, HasPasswordWaitsForAPasswordBeingSet) {
  CommandHarness harness;
  auto setting = harness.start("set_password", R"({"password":"secret-pass"})");
  // Until set_password holds the lock (hashing takes far longer than this takes to see).
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  while (harness.state().identity.try_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(setting->count(), 0u) << "hashed before the lock was seen taken";
  auto asking = harness.start("has_password");
  EXPECT_EQ(asking->wait(EVENT_DEADLINE), Answer::json("true"));
  EXPECT_EQ(setting->wait(EVENT_DEADLINE), Answer::json("null"));
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
