#include "remote_desktop_core/runtime/notify.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/runtime/channel.hpp"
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

constexpr auto LONG_WAIT = EVENT_DEADLINE;

constexpr int PENDING = -1;

// Spawns a notified() wait that stores its status in `out` (PENDING until it ends).
Task spawn_waiter(asio::any_io_executor ex, Notify& notify, std::atomic<int>& out,
                  std::stop_token stop = {}) {
  out = PENDING;
  return spawn(ex, [](Notify& n, std::atomic<int>& o, std::stop_token t) -> asio::awaitable<void> {
    WaitStatus status = co_await n.notified(t);
    o = static_cast<int>(status);
  }(notify, out, std::move(stop)));
}

class NotifyTest : public ::testing::Test {
 protected:
  Runtime rt{3, 2};
};

TEST_F(NotifyTest, WakesOnlyTheWaitsRegisteredAtTheFire) {
  Notify notify;
  notify.notify_waiters();  // nobody registered: lost

  std::atomic<int> early{PENDING};
  Task early_wait = spawn_waiter(rt.executor(), notify, early);
  StrandGate(early_wait.executor()).pass();
  EXPECT_FALSE(early_wait.is_finished()) << "a fire before the wait is not remembered";

  notify.notify_waiters();
  ASSERT_TRUE(early_wait.join_for(LONG_WAIT));
  EXPECT_EQ(early, static_cast<int>(WaitStatus::ok));

  std::stop_source give_up;
  std::atomic<int> late{PENDING};
  Task late_wait = spawn_waiter(rt.executor(), notify, late, give_up.get_token());
  StrandGate(late_wait.executor()).pass();
  EXPECT_FALSE(late_wait.is_finished()) << "an earlier fire does not reach a later wait";
  give_up.request_stop();
  ASSERT_TRUE(late_wait.join_for(LONG_WAIT));
  EXPECT_EQ(late, static_cast<int>(WaitStatus::stopped));
}

// The wait registers before its coroutine first suspends: a fire that runs right after the
// waiter's start on the waiter's own strand reaches it.
TEST_F(NotifyTest, RegistersBeforeTheFirstSuspension) {
  for (int round = 0; round < 200; ++round) {
    Notify notify;
    std::atomic<int> status{PENDING};
    Task waiter = spawn_waiter(rt.executor(), notify, status);
    asio::post(waiter.executor(), [&notify] { notify.notify_waiters(); });
    ASSERT_TRUE(waiter.join_for(LONG_WAIT)) << "round " << round;
    EXPECT_EQ(status, static_cast<int>(WaitStatus::ok));
  }
}

TEST_F(NotifyTest, SubscriptionRunsOnEachFireWhileItLives) {
  Notify notify;
  notify.notify_waiters();
  int fired = 0;
  {
    Notify::Subscription sub = notify.subscribe([&] { ++fired; });
    EXPECT_EQ(fired, 0) << "an earlier fire does not reach a later subscription";
    notify.notify_waiters();
    notify.notify_waiters();
    EXPECT_EQ(fired, 2);
    Notify::Subscription moved = std::move(sub);
    notify.notify_waiters();
    EXPECT_EQ(fired, 3) << "a moved subscription stays registered once";
  }
  notify.notify_waiters();
  EXPECT_EQ(fired, 3) << "a destroyed subscription never runs";
}

// The connection flows' pattern: a fire stops a wait on something else. A fire that lands in
// the same instant as a message wins, and the message stays queued. A subscription that stops
// a wait on the same Notify does not deadlock.
TEST_F(NotifyTest, SubscriptionTurnsAFireIntoAStop) {
  for (int round = 0; round < 200; ++round) {
    Notify notify;
    auto [tx, rx] = make_unbounded_channel<int>();
    std::stop_source cancel;
    Notify::Subscription sub = notify.subscribe([&cancel] { cancel.request_stop(); });
    std::atomic<int> recv_status{PENDING};
    Task receiver = spawn(
        rt.executor(),
        [](Receiver<int>& r, std::stop_token t, std::atomic<int>& out) -> asio::awaitable<void> {
          Recv<int> got = co_await r.recv(t);
          out = static_cast<int>(got.status());
        }(rx, cancel.get_token(), recv_status));
    std::atomic<int> notify_status{PENDING};
    Task same_notify = spawn_waiter(rt.executor(), notify, notify_status, cancel.get_token());
    StrandGate receiver_gate(receiver.executor());
    StrandGate notify_gate(same_notify.executor());
    receiver_gate.pass();
    notify_gate.pass();

    receiver_gate.close();
    notify_gate.close();
    ASSERT_EQ(tx.try_send(1), TrySend::ok);
    notify.notify_waiters();
    receiver_gate.open();
    notify_gate.open();

    ASSERT_TRUE(receiver.join_for(LONG_WAIT)) << "round " << round;
    ASSERT_TRUE(same_notify.join_for(LONG_WAIT)) << "round " << round;
    EXPECT_EQ(recv_status, static_cast<int>(WaitStatus::stopped));
    EXPECT_EQ(notify_status, static_cast<int>(WaitStatus::stopped)) << "stop wins over the fire";
    EXPECT_EQ(rx.try_recv(), 1);
  }
}

}  // namespace
}  // namespace remote_desktop_core::runtime
