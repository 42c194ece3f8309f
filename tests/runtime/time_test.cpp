#include "remote_desktop_core/runtime/time.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Clock = std::chrono::steady_clock;
using test::StrandGate;

class TimeTest : public ::testing::Test {
 protected:
  struct Timed {
    WaitStatus status;
    Clock::duration took;
  };

  Timed timed_sleep(Clock::duration d, std::stop_token stop = {}) {
    return rt.block_on([](Clock::duration dd, std::stop_token t) -> asio::awaitable<Timed> {
      Clock::time_point start = Clock::now();
      WaitStatus status = co_await sleep(dd, t);
      co_return Timed{status, Clock::now() - start};
    }(d, std::move(stop)));
  }

  Runtime rt{2, 2};
};

TEST_F(TimeTest, SleepEndsAfterItsDurationOrEarlyWhenStopped) {
  Timed full = timed_sleep(30ms);
  EXPECT_EQ(full.status, WaitStatus::ok);
  EXPECT_GE(full.took, 30ms);

  std::stop_source already;
  already.request_stop();
  Timed at_once = timed_sleep(10s, already.get_token());
  EXPECT_EQ(at_once.status, WaitStatus::stopped);
  EXPECT_LT(at_once.took, 5s);

  std::stop_source later;
  std::atomic<int> status{-1};
  Task sleeper =
      spawn(rt.executor(), [](std::stop_token t, std::atomic<int>& out) -> asio::awaitable<void> {
        WaitStatus s = co_await sleep(10s, t);
        out = static_cast<int>(s);
      }(later.get_token(), status));
  StrandGate(sleeper.executor()).pass();  // asleep
  later.request_stop();
  ASSERT_TRUE(sleeper.join_for(EVENT_DEADLINE)) << "a stop ends the sleep early";
  EXPECT_EQ(status, static_cast<int>(WaitStatus::stopped));
}

TEST_F(TimeTest, DeadlineStopsAWaitWhenItExpires) {
  auto [tx, rx] = make_unbounded_channel<int>();
  struct Outcome {
    WaitStatus status;
    bool expired;
    Clock::duration took;
  };
  auto wait_with_deadline = [&](Clock::duration limit) {
    return rt.block_on([](Receiver<int>& r, Clock::duration l) -> asio::awaitable<Outcome> {
      Clock::time_point start = Clock::now();
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      Deadline deadline(executor, l);
      std::stop_token token = deadline.token();
      Recv<int> got = co_await r.recv(std::move(token));
      co_return Outcome{got.status(), deadline.expired(), Clock::now() - start};
    }(rx, limit));
  };

  Outcome timed_out = wait_with_deadline(30ms);
  EXPECT_EQ(timed_out.status, WaitStatus::stopped);
  EXPECT_TRUE(timed_out.expired);
  EXPECT_GE(timed_out.took, 30ms);

  ASSERT_EQ(tx.try_send(1), TrySend::ok);
  Outcome in_time = wait_with_deadline(EVENT_DEADLINE);
  EXPECT_EQ(in_time.status, WaitStatus::ok);
  EXPECT_FALSE(in_time.expired);
}

TEST_F(TimeTest, DestroyedDeadlineNeverStopsItsToken) {
  std::stop_token token;
  {
    Deadline deadline(rt.executor(), 20ms);
    token = deadline.token();
  }
  EXPECT_EQ(timed_sleep(60ms).status, WaitStatus::ok);
  EXPECT_FALSE(token.stop_requested());
}

TEST_F(TimeTest, StopLinkStopsWhenAnyOfItsTokensStops) {
  struct Case {
    std::string name;
    int stop_before;  // index of the token stopped before the link is made, or -1
    int stop_after;   // index stopped afterwards, or -1
    bool linked_stopped;
  };
  const std::vector<Case> cases = {
      {"none stopped", -1, -1, false},  {"first stops", -1, 0, true},
      {"second stops", -1, 1, true},    {"third stops", -1, 2, true},
      {"already stopped", 1, -1, true},
  };
  for (const Case& c : cases) {
    std::vector<std::stop_source> sources(3);
    if (c.stop_before >= 0)
      sources[c.stop_before].request_stop();
    StopLink link{sources[0].get_token(), sources[1].get_token(), sources[2].get_token()};
    if (c.stop_after >= 0)
      sources[c.stop_after].request_stop();
    EXPECT_EQ(link.token().stop_requested(), c.linked_stopped) << c.name;
  }

  std::stop_source a;
  std::stop_source b;
  StopLink pair(a.get_token(), b.get_token());
  b.request_stop();
  EXPECT_TRUE(pair.token().stop_requested());
  EXPECT_FALSE(a.stop_requested());
}

}  // namespace
}  // namespace remote_desktop_core::runtime
