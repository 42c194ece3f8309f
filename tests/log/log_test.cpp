#include "remote_desktop_core/log/log.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "remote_desktop_core/log/capture_sink.hpp"

namespace remote_desktop_core::log {
namespace {

TEST(LogFilterTest, OwnModulesAtDebugAndAboveOnly) {
  struct Case {
    std::string_view target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      {"remote_desktop_core", Level::debug, true},
      {"remote_desktop_core::network::signaling", Level::debug, true},
      {"remote_desktop_core::network::signaling", Level::error, true},
      {"remote_desktop_app::commands::connection", Level::debug, true},
      {"remote_desktop_app::commands::connection", Level::info, true},
      {"remote_desktop_core::stream::pipeline", Level::trace, false},
      {"remote_desktop_app", Level::trace, false},
      {"gstreamer", Level::error, false},
      {"webrtcbin", Level::warn, false},
      {"", Level::error, false},
      {"remote_desktop", Level::error, false},
      {"Remote_desktop_core", Level::error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled(c.target, c.level), c.passes) << c.target << " " << level_name(c.level);
  }
}

TEST(LogFilterTest, DroppedEventsNeverReachTheSink) {
  CaptureSink sink;
  constexpr Target lib{"libnice"};
  constexpr Target own{"remote_desktop_app::commands::connection"};
  lib.error("boom {}", 1);
  own.trace("hidden");
  own.debug("visible {}", 2);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0],
            (CapturedLine{Level::debug, "remote_desktop_app::commands::connection", "visible 2"}));
}

TEST(LogFormatTest, OneLineWithUtcTimeLevelTargetMessage) {
  CaptureSink sink;
  constexpr Target t{"remote_desktop_core::connection"};
  t.info("Session disconnected");
  t.warn("Нет связи с сигналингом, следующая попытка через {}", "1s");
  t.error("e");
  t.debug("d");
  const auto lines = sink.formatted();
  ASSERT_EQ(lines.size(), 4u);
  const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"( INFO remote_desktop_core::connection: Session disconnected$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(Z  WARN remote_desktop_core::connection: Нет связи с сигналингом, следующая попытка через 1s$)")))
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(Z ERROR remote_desktop_core::connection: e$)")));
  EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(Z DEBUG remote_desktop_core::connection: d$)")));
}

TEST(LogFormatTest, ConcurrentEventsStayWholeLines) {
  CaptureSink sink;
  constexpr Target t{"remote_desktop_core::stream::pipeline"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &t] {
      for (int j = 0; j < 100; ++j) t.info("thread {} line {}", i, j);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = sink.messages();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(thread \d line \d+)")));
}

}  // namespace
}  // namespace remote_desktop_core::log
