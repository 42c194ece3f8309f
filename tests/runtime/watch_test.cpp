#include "remote_desktop_core/runtime/watch.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;

class WatchTest : public ::testing::Test {
 protected:
  WaitStatus changed_within(WatchReceiver<int>& rx, std::chrono::milliseconds limit) {
    return rt.block_on(
        [](WatchReceiver<int>& r, std::chrono::milliseconds l) -> asio::awaitable<WaitStatus> {
          asio::any_io_executor executor = co_await asio::this_coro::executor;
          Deadline deadline(executor, l);
          std::stop_token token = deadline.token();
          WaitStatus status = co_await r.changed(std::move(token));
          co_return status;
        }(rx, limit));
  }

  Runtime rt{2, 2};
};

TEST_F(WatchTest, KeepsTheLatestValueForLateObservers) {
  auto [tx, first] = make_watch(0);
  { WatchReceiver<int> gone = std::move(first); }
  tx.send(1);  // stored although nobody observes
  tx.send(2);

  WatchReceiver<int> late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 2);
  EXPECT_FALSE(late.has_changed()) << "the current value counts as seen";
  EXPECT_EQ(changed_within(late, 30ms), WaitStatus::stopped);

  tx.send(3);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(changed_within(late, 5000ms), WaitStatus::ok);
  EXPECT_EQ(late.borrow(), 3);
  EXPECT_FALSE(late.has_changed());

  WatchReceiver<int> copy = late;
  tx.send(4);
  EXPECT_EQ(changed_within(copy, 5000ms), WaitStatus::ok);
  EXPECT_TRUE(late.has_changed()) << "copies track what they have seen separately";
}

TEST_F(WatchTest, ClosesAfterTheLastSenderOnceNothingUnseenRemains) {
  struct Case {
    std::string name;
    bool unseen_before_close;
  };
  for (const Case& c : std::vector<Case>{{"nothing unseen", false}, {"one unseen", true}}) {
    auto [tx, rx] = make_watch(10);
    std::optional<WatchSender<int>> first(std::move(tx));
    std::optional<WatchSender<int>> second(*first);
    if (c.unseen_before_close)
      second->send(11);
    first.reset();
    EXPECT_FALSE(rx.closed()) << c.name;
    second.reset();
    EXPECT_TRUE(rx.closed()) << c.name;
    if (c.unseen_before_close) {
      EXPECT_EQ(changed_within(rx, 5000ms), WaitStatus::ok) << c.name;
    }
    EXPECT_EQ(changed_within(rx, 5000ms), WaitStatus::closed) << c.name;
    EXPECT_EQ(rx.borrow(), c.unseen_before_close ? 11 : 10) << c.name;
  }
}

// Values set on another thread reach a waiting observer in order (some may be skipped), the
// last one always, and the observer then sees the cell closed.
TEST_F(WatchTest, ObserverFollowsASenderOnAnotherThread) {
  constexpr int LAST = 200;
  auto [tx, rx] = make_watch(0);
  std::vector<int> seen;
  Task observer =
      rt.spawn([](WatchReceiver<int> r, std::vector<int>& out) -> asio::awaitable<void> {
        for (;;) {
          WaitStatus status = co_await r.changed();
          if (status != WaitStatus::ok)
            co_return;
          out.push_back(r.borrow());
        }
      }(rx, seen));
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= LAST; ++i) {
      tx.send(i);
      if (i % 16 == 0)
        std::this_thread::yield();
    }
  });
  sender.join();
  ASSERT_TRUE(observer.join_for(EVENT_DEADLINE));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), LAST);
  // borrow() may already return a value newer than the version changed() marked seen, so the
  // next change can show the same value again; values never go back.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LE(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace remote_desktop_core::runtime
