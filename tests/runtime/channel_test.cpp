#include "remote_desktop_core/runtime/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using test::StrandGate;

constexpr std::chrono::milliseconds LONG_WAIT = EVENT_DEADLINE;

class ChannelTest : public ::testing::Test {
 protected:
  // Receives within `limit` (then `stopped`), so that a fault fails the test instead of
  // hanging it.
  Recv<int> receive(Receiver<int>& rx, std::chrono::milliseconds limit = LONG_WAIT,
                    std::stop_token stop = {}) {
    return rt.block_on([](Receiver<int>& r, std::chrono::milliseconds l,
                          std::stop_token t) -> asio::awaitable<Recv<int>> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      Deadline deadline(executor, l);
      StopLink either(t, deadline.token());
      std::stop_token token = either.token();
      Recv<int> got = co_await r.recv(std::move(token));
      co_return got;
    }(rx, limit, std::move(stop)));
  }

  Runtime rt{3, 2};
};

TEST_F(ChannelTest, DeliversEverythingQueuedBeforeClosed) {
  struct Case {
    std::string name;
    bool bounded;
  };
  for (const Case& c : std::vector<Case>{{"bounded", true}, {"unbounded", false}}) {
    auto [tx, rx] = c.bounded ? make_channel<int>(4) : make_unbounded_channel<int>();
    std::optional<Sender<int>> copy(tx);
    for (int i = 1; i <= 3; ++i)
      ASSERT_EQ(tx.try_send(i), TrySend::ok) << c.name;
    { Sender<int> gone = std::move(tx); }
    // One sender is left: the items come, then the wait goes on.
    for (int i = 1; i <= 3; ++i) {
      Recv<int> r = receive(rx);
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value(), i) << c.name;
    }
    EXPECT_TRUE(receive(rx, 30ms).stopped()) << c.name;

    ASSERT_EQ(copy->try_send(4), TrySend::ok);
    copy.reset();
    Recv<int> last = receive(rx);
    ASSERT_TRUE(last.ok()) << c.name << ": drained before closed";
    EXPECT_EQ(last.take(), 4) << c.name;
    EXPECT_TRUE(receive(rx).closed()) << c.name;
    EXPECT_TRUE(receive(rx).closed()) << c.name << ": stays closed";
    EXPECT_FALSE(rx.try_recv()) << c.name;
  }
}

TEST_F(ChannelTest, BoundedChannelMakesSendWaitWhileFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::ok);
  EXPECT_EQ(tx.try_send(2), TrySend::ok);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.size(), 2u);

  std::atomic<bool> sent{false};
  Task sender =
      spawn(rt.executor(), [](Sender<int> s, std::atomic<bool>& result) -> asio::awaitable<void> {
        bool ok = co_await s.send(4);
        result = ok;
      }(tx, sent));
  StrandGate(sender.executor()).pass();
  EXPECT_FALSE(sender.is_finished()) << "send must wait while the channel is full";
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(sender.join_for(LONG_WAIT));
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, DroppedReceiverClosesTheChannelForSenders) {
  auto [tx, rx_owner] = make_channel<std::shared_ptr<int>>(1);
  std::optional<Receiver<std::shared_ptr<int>>> rx(std::move(rx_owner));
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_alive = queued;
  ASSERT_EQ(tx.try_send(std::move(queued)), TrySend::ok);

  std::atomic<int> blocked_result{-1};
  Task blocked =
      spawn(rt.executor(),
            [](Sender<std::shared_ptr<int>> s, std::atomic<int>& result) -> asio::awaitable<void> {
              std::shared_ptr<int> item = std::make_shared<int>(2);
              bool ok = co_await s.send(std::move(item));
              result = ok ? 1 : 0;
            }(tx, blocked_result));
  StrandGate(blocked.executor()).pass();
  ASSERT_FALSE(blocked.is_finished());
  EXPECT_FALSE(tx.closed());

  rx.reset();
  ASSERT_TRUE(blocked.join_for(LONG_WAIT));
  EXPECT_EQ(blocked_result, 0) << "the blocked send wakes and fails";
  EXPECT_TRUE(queued_alive.expired()) << "what was queued is discarded";
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(3)), TrySend::closed);
  bool sent = rt.block_on([](Sender<std::shared_ptr<int>> s) -> asio::awaitable<bool> {
    std::shared_ptr<int> item = std::make_shared<int>(4);
    bool ok = co_await s.send(std::move(item));
    co_return ok;
  }(tx));
  EXPECT_FALSE(sent);
}

// A message that arrives in the same instant as the waiter's stop or abort is not taken by the
// wait that ends: the next receive gets it.
TEST_F(ChannelTest, MessageSurvivesAWaitEndedInTheSameInstant) {
  enum class Step { send, stop, abort };
  struct Case {
    std::string name;
    std::vector<Step> while_held;  // done while the waiter's strand is held
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"send, then stop", {Step::send, Step::stop}, false},
      {"stop, then send", {Step::stop, Step::send}, false},
      {"abort, then send", {Step::abort, Step::send}, true},
  };
  for (int round = 0; round < 200; ++round) {
    for (const Case& c : cases) {
      auto [tx, rx] = make_unbounded_channel<int>();
      std::stop_source stop;
      std::atomic<int> status{-1};
      Task waiter = spawn(
          rt.executor(),
          [](Receiver<int>& r, std::stop_token t, std::atomic<int>& out) -> asio::awaitable<void> {
            Recv<int> got = co_await r.recv(t);
            out = static_cast<int>(got.status());
          }(rx, stop.get_token(), status));
      StrandGate gate(waiter.executor());
      gate.pass();  // the waiter is suspended in recv
      gate.close();
      for (Step step : c.while_held) {
        switch (step) {
          case Step::send:
            ASSERT_EQ(tx.try_send(7), TrySend::ok);
            break;
          case Step::stop:
            stop.request_stop();
            break;
          case Step::abort:
            waiter.abort();
            break;
        }
      }
      gate.open();
      ASSERT_TRUE(waiter.join_for(LONG_WAIT)) << c.name;
      if (c.aborted) {
        EXPECT_EQ(status, -1) << c.name << ": the aborted wait returns nothing";
      } else {
        EXPECT_EQ(status, static_cast<int>(WaitStatus::stopped)) << c.name;
      }
      ASSERT_EQ(rx.size(), 1u) << c.name << " round " << round;
      Recv<int> next = receive(rx);
      ASSERT_TRUE(next.ok()) << c.name;
      EXPECT_EQ(next.value(), 7) << c.name;
    }
  }
}

// A receive woken by a send whose coroutine is then destroyed without running (its executor
// shut down) has taken nothing and left the channel's waiter list.
TEST_F(ChannelTest, DestroyedWaiterTakesNothing) {
  auto [tx, rx] = make_unbounded_channel<int>();
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](Receiver<int>& r, bool& res) -> asio::awaitable<void> {
          Recv<int> got = co_await r.recv();
          res = got.ok();
        }(rx, resumed),
        [](std::exception_ptr) {});
    io.poll();  // suspended in recv
    ASSERT_EQ(tx.try_send(3), TrySend::ok);
  }  // destroyed with the wake still queued
  EXPECT_FALSE(resumed);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(receive(rx).value(), 3);
}

TEST_F(ChannelTest, StopWinsOverAQueuedItem) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(5), TrySend::ok);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(receive(rx, LONG_WAIT, stop.get_token()).stopped());
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(receive(rx).value(), 5);
}

// Senders on several threads, one receiver: nothing lost or reordered per sender, and the
// channel closes after the last sender.
TEST_F(ChannelTest, CarriesEverythingFromConcurrentSenders) {
  constexpr int SENDERS = 4;
  constexpr int ITEMS = 200;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<Task> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.push_back(rt.spawn([](Sender<int> out, int id) -> asio::awaitable<void> {
      for (int i = 0; i < ITEMS; ++i) {
        const int item = id * ITEMS + i;
        bool ok = co_await out.send(item);
        if (!ok)
          co_return;
      }
    }(tx, s)));
  }
  { Sender<int> last = std::move(tx); }

  std::vector<int> next(SENDERS, 0);
  int received = 0;
  for (;;) {
    Recv<int> r = receive(rx);
    if (r.closed())
      break;
    ASSERT_TRUE(r.ok());
    int id = r.value() / ITEMS;
    EXPECT_EQ(r.value() % ITEMS, next[id]) << "sender " << id;
    next[id] = r.value() % ITEMS + 1;
    ++received;
  }
  EXPECT_EQ(received, SENDERS * ITEMS);
  for (Task& t : senders)
    EXPECT_TRUE(t.join_for(LONG_WAIT));
}

}  // namespace
}  // namespace remote_desktop_core::runtime
