#include "remote_desktop_core/runtime/oneshot.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::runtime {
namespace {

class OneShotTest : public ::testing::Test {
 protected:
  // Receives within 5 s (then `stopped`), so that a fault fails the test instead of hanging it.
  Recv<std::string> recv_now(OneShotReceiver<std::string>& rx, std::stop_token stop = {}) {
    return rt.block_on([](OneShotReceiver<std::string>& r,
                          std::stop_token t) -> asio::awaitable<Recv<std::string>> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      Deadline deadline(executor, std::chrono::seconds(5));
      StopLink either(t, deadline.token());
      std::stop_token token = either.token();
      Recv<std::string> got = co_await r.recv(std::move(token));
      co_return got;
    }(rx, std::move(stop)));
  }

  Runtime rt{2, 2};
};

TEST_F(OneShotTest, HandsOverAtMostOneValue) {
  using Tx = std::optional<OneShotSender<std::string>>;
  struct Case {
    std::string name;
    std::function<void(Tx&)> sender_side;
    WaitStatus first;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"sent", [](Tx& tx) { EXPECT_TRUE(tx->send("a")); }, WaitStatus::ok, "a"},
      {"sender dropped without sending", [](Tx& tx) { tx.reset(); }, WaitStatus::closed, ""},
      {"second send refused",
       [](Tx& tx) {
         EXPECT_TRUE(tx->send("a"));
         EXPECT_FALSE(tx->send("b"));
       },
       WaitStatus::ok, "a"},
      {"sent, then sender dropped",
       [](Tx& tx) {
         EXPECT_TRUE(tx->send("a"));
         tx.reset();
       },
       WaitStatus::ok, "a"},
  };
  for (const Case& c : cases) {
    auto [sender, rx] = make_oneshot<std::string>();
    Tx tx(std::move(sender));
    c.sender_side(tx);
    Recv<std::string> first = recv_now(rx);
    EXPECT_EQ(first.status(), c.first) << c.name;
    if (first.ok()) {
      EXPECT_EQ(first.value(), c.value) << c.name;
    }
    tx.reset();
    EXPECT_TRUE(recv_now(rx).closed()) << c.name << ": nothing left after the first receive";
  }
}

TEST_F(OneShotTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<std::string>();
  { OneShotReceiver<std::string> gone = std::move(rx); }
  EXPECT_FALSE(tx.send("late"));
}

TEST_F(OneShotTest, WaitingReceiverGetsAValueFromAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("from a thread"); });
  Recv<std::string> got = recv_now(rx);
  sender.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.take(), "from a thread");
}

TEST_F(OneShotTest, StoppedReceiveLeavesTheValueForTheNextOne) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(tx.send("kept"));
  EXPECT_TRUE(recv_now(rx, stop.get_token()).stopped());
  Recv<std::string> next = recv_now(rx);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), "kept");
}

}  // namespace
}  // namespace remote_desktop_core::runtime
