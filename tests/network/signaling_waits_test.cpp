#include "remote_desktop_core/network/signaling/signaling_waits.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/fake_websocket.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::signaling {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
constexpr std::string_view TARGET = "remote_desktop_core::network::signaling";

SignalingMessage message(std::string type, std::optional<std::string> from = std::nullopt,
                         const char* payload = nullptr) {
  SignalingMessage m{std::move(type), std::move(from), std::nullopt, std::nullopt};
  if (payload)
    m.payload = json::parse(payload).value();
  return m;
}

// A client whose incoming queue the test feeds directly, as the reader task would.
class SignalingWaits : public ::testing::Test {
 protected:
  SignalingWaits() {
    auto [tx, rx] = runtime::make_unbounded_channel<SignalingMessage>();
    queue.emplace(std::move(tx));
    runtime.block_on(client.install_incoming(std::move(rx)));
  }

  void push(SignalingMessage m) { ASSERT_EQ(queue->try_send(std::move(m)), runtime::TrySend::ok); }

  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }

  std::vector<std::string> debug_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : sink.lines()) {
      if (line.target == TARGET && line.level == log::Level::debug)
        lines.push_back(line.message);
    }
    return lines;
  }

  runtime::Runtime runtime{2, 1};
  SignalingClient client{"ws://127.0.0.1:9/", std::make_shared<FakeConnector>()};
  std::optional<runtime::Sender<SignalingMessage>> queue;
  log::CaptureSink sink;
};

TEST_F(SignalingWaits, WaitForMessageDropsOtherTypes) {
  push(message("ice-config", std::nullopt, R"({"iceServers":[]})"));
  push(message("connect-request", "111-111-111", "{}"));
  auto got = run(wait_for_message(client, "connect-request"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, message("connect-request", "111-111-111", "{}"));
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"Ждём connect-request, пропускаем ice-config"});
}

TEST_F(SignalingWaits, WaitForMessageFromComparesTheSenderByteForByte) {
  push(message("offer", "222-222-222"));
  push(message("offer"));
  push(message("answer", "111-111-111"));
  for (const char* near_miss : {"111111111", " 111-111-111", "111-111-111 ", "111-111-11", ""}) {
    push(message("offer", near_miss));
  }
  push(message("offer", "111-111-111", R"({"sdp":"v=0"})"));
  auto got = run(wait_for_message_from(client, "offer", "111-111-111"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, message("offer", "111-111-111", R"({"sdp":"v=0"})"));

  std::vector<std::string> expected;
  for (const char* type :
       {"offer", "offer", "answer", "offer", "offer", "offer", "offer", "offer"}) {
    expected.push_back(std::string("Received signaling message: ") + type);
    expected.push_back(std::string("Ждём offer от 111-111-111, пропускаем ") + type);
  }
  expected.push_back("Received signaling message: offer");
  EXPECT_EQ(debug_lines(), expected);
  EXPECT_EQ(queue->closed(), false);
}

TEST_F(SignalingWaits, ADroppedMessageIsGoneAndTheRestStayQueued) {
  push(message("ice-config"));
  push(message("answer", "111-111-111"));
  push(message("offer", "111-111-111"));
  ASSERT_TRUE(run(wait_for_message(client, "answer")));
  auto next = run(signaling_recv(client));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "offer");
}

struct RefusalCase {
  const char* name;
  std::function<asio::awaitable<Result<SignalingMessage>>(SignalingClient&)> wait;
  SignalingMessage refusal;
  std::string text;
};

TEST_F(SignalingWaits, AnErrorMessageEndsEitherWait) {
  auto for_offer = [](SignalingClient& c) { return wait_for_message(c, "offer"); };
  auto for_offer_from = [](SignalingClient& c) {
    return wait_for_message_from(c, "offer", "111-111-111");
  };
  const RefusalCase cases[] = {
      {"typed wait, reason", for_offer, message("error", std::nullopt, R"({"reason":"busy"})"),
       "Network error: Сигналинг отказал: busy"},
      {"typed wait, no payload", for_offer, message("error"),
       "Network error: Сигналинг отказал: причина не указана"},
      {"peer wait, reason", for_offer_from,
       message("error", std::nullopt, R"({"reason":"unknown peer"})"),
       "Network error: Сигналинг отказал: unknown peer"},
      {"peer wait, from another sender", for_offer_from,
       message("error", "999-999-999", R"({"reason":42})"),
       "Network error: Сигналинг отказал: причина не указана"},
  };
  for (const auto& c : cases) {
    push(message("ice-config"));
    push(c.refusal);
    push(message("offer", "111-111-111"));
    auto got = run(c.wait(client));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), error::ErrorKind::Network) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    // The message after the refusal is still there for the next wait.
    auto next = run(signaling_recv(client));
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->type, "offer") << c.name;
  }
}

// A server's type or reason of any length goes into a line as at most 32 bytes, escaped, with
// its length; a short reason in any language stays as it is.
TEST_F(SignalingWaits, AServersTypeOrReasonIsShownShort) {
  const std::string huge(1 << 20, 't');
  const std::string shown = "\"" + std::string(32, 't') + "\"… (1048576 байт)";
  auto for_offer = [](SignalingClient& c) { return wait_for_message(c, "offer"); };
  auto for_offer_from = [](SignalingClient& c) {
    return wait_for_message_from(c, "offer", "111-111-111");
  };
  push(message(huge));
  push(message("error", std::nullopt, R"({"reason":"пир не в сети"})"));
  push(message(huge));
  push(message("error", "server", ("{\"reason\":\"" + std::string(1 << 20, 'r') + "\"}").c_str()));
  push(message("a\nb"));
  push(message("error", std::nullopt, R"({"reason":"bad\r\ninjected line"})"));
  const RefusalCase cases[] = {
      {"typed wait", for_offer, {}, "Network error: Сигналинг отказал: пир не в сети"},
      {"peer wait",
       for_offer_from,
       {},
       "Network error: Сигналинг отказал: \"" + std::string(32, 'r') + "\"… (1048576 байт)"},
      {"control characters",
       for_offer,
       {},
       R"(Network error: Сигналинг отказал: "bad\x0d\x0ainjected line")"},
  };
  for (const auto& c : cases) {
    auto got = run(c.wait(client));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                               "Ждём offer, пропускаем " + shown,
                               "Received signaling message: " + shown,
                               "Ждём offer от 111-111-111, пропускаем " + shown,
                               "Received signaling message: error",
                               R"(Ждём offer, пропускаем "a\x0ab")",
                           }));
}

TEST_F(SignalingWaits, AWaitForErrorItselfReturnsIt) {
  push(message("error", std::nullopt, R"({"reason":"x"})"));
  auto got = run(wait_for_message(client, "error"));
  ASSERT_TRUE(got);
  EXPECT_EQ(error_reason(*got), "x");
}

TEST_F(SignalingWaits, ConnectionClosedComesOnlyOnceTheQueueIsDrained) {
  push(message("ice-config"));
  push(message("offer", "111-111-111"));
  queue.reset();  // the reader task's end of the queue is gone
  auto first = run(signaling_recv(client));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "ice-config");
  auto second = run(wait_for_message_from(client, "offer", "111-111-111"));
  ASSERT_TRUE(second);
  for (int i = 0; i < 2; ++i) {
    auto closed = run(wait_for_message(client, "offer"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "Network error: Connection closed");
  }
}

TEST(SignalingWaitsWithoutQueue, AllWaitsAnswerNotConnected) {
  runtime::Runtime runtime{2, 1};
  SignalingClient client{"ws://127.0.0.1:9/", std::make_shared<FakeConnector>()};
  const std::vector<std::function<asio::awaitable<Result<SignalingMessage>>()>> waits = {
      [&] { return signaling_recv(client); },
      [&] { return wait_for_message(client, "ice-config"); },
      [&] { return wait_for_message_from(client, "offer", "111-111-111"); },
  };
  for (const auto& wait : waits) {
    auto got = runtime.block_on(wait());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), error::ErrorKind::Network);
    EXPECT_EQ(got.error().text(), "Network error: Not connected");
  }
}

TEST_F(SignalingWaits, AStopWhileTheQueueIsEmptyLeavesTheNextMessageForTheNextWait) {
  auto got = run([&]() -> asio::awaitable<StoppableResult> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, 20ms);
    std::stop_token token = limit.token();
    std::string type = "offer";
    auto result = co_await wait_for_message(client, std::move(type), std::move(token));
    EXPECT_TRUE(limit.expired());
    co_return result;
  }());
  EXPECT_FALSE(got.has_value());
  push(message("offer", "111-111-111"));
  auto next = run(wait_for_message_from(client, "offer", "111-111-111"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->from, "111-111-111");
}

// The waiter runs on the test coroutine's strand, so the test can make a message arrive and
// the stop happen between two of the waiter's steps: in the same instant, as far as it can see.
TEST_F(SignalingWaits, AStopInTheSameInstantAsAMessageTakesNothing) {
  for (bool peer_wait : {false, true}) {
    auto outcome = run([&]() -> asio::awaitable<std::optional<StoppableResult>> {
      auto strand = co_await asio::this_coro::executor;
      std::stop_source stop;
      std::optional<StoppableResult> waiter_result;
      auto waiter = [&]() -> asio::awaitable<void> {
        std::string type = "offer";
        std::stop_token token = stop.get_token();
        if (peer_wait) {
          std::string from = "111-111-111";
          StoppableResult result = co_await wait_for_message_from(
              client, std::move(type), std::move(from), std::move(token));
          waiter_result.emplace(std::move(result));
        } else {
          StoppableResult result =
              co_await wait_for_message(client, std::move(type), std::move(token));
          waiter_result.emplace(std::move(result));
        }
      };
      asio::co_spawn(strand, waiter(), [](std::exception_ptr e) {
        if (e)
          std::rethrow_exception(e);
      });
      // Yield until the waiter holds the incoming lock: it is then suspended in its wait.
      for (int yields = 0; auto probe = client.incoming().try_lock(); ++yields) {
        probe->release();
        if (yields == 10000)
          throw std::runtime_error("the waiter never took the lock");
        co_await asio::post(strand, asio::use_awaitable);
      }
      push(message("offer", "111-111-111"));
      stop.request_stop();
      for (int yields = 0; !waiter_result; ++yields) {
        if (yields == 10000)
          throw std::runtime_error("the waiter never returned");
        co_await asio::post(strand, asio::use_awaitable);
      }
      co_return waiter_result;
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << "the stopped wait returned a message";
    auto next = run(wait_for_message(client, "offer"));
    ASSERT_TRUE(next) << peer_wait;
    EXPECT_EQ(next->from, "111-111-111");
  }
}

TEST_F(SignalingWaits, AnAbortedWaitLeavesTheNextMessageForTheNextWait) {
  // The coroutine takes the client as a parameter: a capture would die with the lambda.
  auto task = runtime.spawn([](SignalingClient& c) -> asio::awaitable<void> {
    std::string type = "offer";
    co_await wait_for_message(c, std::move(type));
    ADD_FAILURE() << "the aborted wait returned";
  }(client));
  task.abort();
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  push(message("offer", "111-111-111"));
  auto next = run(wait_for_message_from(client, "offer", "111-111-111"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "offer");
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
