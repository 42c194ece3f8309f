#include "remote_desktop_core/runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/oneshot.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using test::StrandGate;

constexpr auto LONG_WAIT = EVENT_DEADLINE;
constexpr std::string_view TARGET = "remote_desktop_core::runtime";

class TaskTest : public ::testing::Test {
 protected:
  Runtime rt{3, 2};
};

TEST_F(TaskTest, FinishesWhenItsBodyEndsAndCanBeJoined) {
  auto [tx, rx] = make_oneshot<int>();
  Task task = rt.spawn([](OneShotReceiver<int> r) -> asio::awaitable<void> {
    Recv<int> got = co_await r.recv();
    (void)got;
  }(std::move(rx)));
  std::atomic<bool> joined{false};
  Task joiner = rt.spawn([](const Task& t, std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await t.join();
    done = true;
  }(task, joined));

  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(task.join_for(20ms));
  EXPECT_FALSE(joined);

  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(task.join_for(LONG_WAIT));
  EXPECT_TRUE(task.is_finished());
  ASSERT_TRUE(joiner.join_for(LONG_WAIT));
  EXPECT_TRUE(joined);
}

TEST_F(TaskTest, LogsOnlyFailuresThatAreNotAborts) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> body;
    bool abort;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"ends normally", []() -> asio::awaitable<void> { co_return; }, false, {}},
      {"throws",
       []() -> asio::awaitable<void> {
         throw std::runtime_error("boom");
         co_return;
       },
       false,
       {"Task worker failed: boom"}},
      {"aborted",
       []() -> asio::awaitable<void> {
         const std::chrono::hours long_time(1);
         co_await sleep(long_time);
       },
       true,
       {}},
      {"throws operation_aborted itself",
       []() -> asio::awaitable<void> {
         throw boost::system::system_error(asio::error::operation_aborted);
         co_return;
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    log::CaptureSink sink;
    Task task = spawn(rt.executor(), c.body(), "worker");
    StrandGate(task.executor()).pass();
    if (c.abort)
      task.abort();
    ASSERT_TRUE(task.join_for(LONG_WAIT)) << c.name;
    EXPECT_EQ(sink.messages(TARGET), c.messages) << c.name;
    for (const log::CapturedLine& line : sink.lines()) {
      EXPECT_EQ(line.level, log::Level::error) << c.name;
    }
  }
}

TEST_F(TaskTest, DroppedHandleLeavesTheTaskRunning) {
  auto [tx, rx] = make_unbounded_channel<int>();
  auto [go_tx, go_rx] = make_oneshot<int>();
  {
    Task dropped = rt.spawn([](OneShotReceiver<int> go, Sender<int> out) -> asio::awaitable<void> {
      Recv<int> signal = co_await go.recv();
      const int next = signal.value() + 1;
      co_await out.send(next);
    }(std::move(go_rx), tx));
  }
  ASSERT_TRUE(go_tx.send(41));
  Recv<int> got = rt.block_on([](Receiver<int>& r) -> asio::awaitable<Recv<int>> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Deadline limit(executor, LONG_WAIT);
    std::stop_token token = limit.token();
    Recv<int> v = co_await r.recv(std::move(token));
    co_return v;
  }(rx));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 42);
}

// An abort issued before the task first ran ends it at its first wait; Asio's own operations
// are aborted the same way; repeated aborts and aborts of ended tasks are harmless.
TEST_F(TaskTest, AbortEndsTheTaskAtItsNextWait) {
  log::CaptureSink sink;
  // The only worker of `single` is held, so the task cannot start before the aborts.
  Runtime single(1, 1);
  StrandGate worker(single.executor());
  std::atomic<int> progress{0};
  worker.close();
  Task early = spawn(single.executor(), [](std::atomic<int>& p) -> asio::awaitable<void> {
    p = 1;
    const std::chrono::hours long_time(1);
    co_await sleep(long_time);
    p = 2;
  }(progress));
  early.abort();
  early.abort();
  EXPECT_EQ(progress, 0);
  worker.open();
  ASSERT_TRUE(early.join_for(LONG_WAIT));
  EXPECT_EQ(progress, 1) << "the body ran up to its first wait and no further";

  Task on_timer = rt.spawn([]() -> asio::awaitable<void> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  EXPECT_FALSE(on_timer.join_for(20ms));
  on_timer.abort();
  ASSERT_TRUE(on_timer.join_for(LONG_WAIT));

  on_timer.abort();
  early.abort();
  Task moved = std::move(on_timer);
  EXPECT_TRUE(moved.is_finished());
  EXPECT_TRUE(sink.messages(TARGET).empty());
}

// A task spawned from inside another, with the spawner's executor (its strand), is neither
// started inline on the spawning thread nor serialised with its spawner: it starts and runs on
// a strand of its own while the spawner, which never lets go of its strand, waits for it.
TEST_F(TaskTest, SpawnFromATaskStartsOnAStrandOfItsOwn) {
  struct Seen {
    std::atomic<bool> in_spawn{false};
    std::thread::id spawner;
    std::atomic<bool> child_ran_inline{false};
    std::promise<void> child_started;
    std::atomic<bool> parent_saw_child{false};
  };
  for (int round = 0; round < 20; ++round) {
    Seen seen;
    std::optional<Task> child;
    Task parent = rt.spawn([](Seen& s, std::optional<Task>& c) -> asio::awaitable<void> {
      asio::any_io_executor own = co_await asio::this_coro::executor;
      std::future<void> started = s.child_started.get_future();
      s.spawner = std::this_thread::get_id();
      s.in_spawn = true;
      c.emplace(spawn(own, [](Seen& t) -> asio::awaitable<void> {
        t.child_ran_inline = t.in_spawn && std::this_thread::get_id() == t.spawner;
        t.child_started.set_value();
        co_return;
      }(s)));
      s.in_spawn = false;
      // Blocks this strand: a child nested in it could not start before this returns.
      s.parent_saw_child = started.wait_for(LONG_WAIT) == std::future_status::ready;
    }(seen, child));
    ASSERT_TRUE(parent.join_for(2 * LONG_WAIT));
    ASSERT_TRUE(child && child->join_for(LONG_WAIT));
    EXPECT_TRUE(seen.parent_saw_child) << "round " << round << ": the child waited for its spawner";
    EXPECT_FALSE(seen.child_ran_inline) << "round " << round;
  }
}

TEST(RuntimeTest, DestructionEndsTasksStillWaiting) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> held_alive = held;
  std::optional<Sender<int>> keep_open;
  {
    Runtime rt(2, 1);
    auto [tx, rx] = make_unbounded_channel<int>();
    keep_open.emplace(tx);
    rt.spawn([](Receiver<int> r, std::shared_ptr<int> frame_object) -> asio::awaitable<void> {
      for (;;) {
        Recv<int> got = co_await r.recv();
        if (!got.ok())
          co_return;
        ++*frame_object;
      }
    }(std::move(rx), std::move(held)));
  }
  EXPECT_TRUE(held_alive.expired()) << "the pending task was ended and its frame destroyed";
  EXPECT_TRUE(keep_open->closed()) << "its receiver was released";
}

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt(2, 1);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "value"; }()), "value");
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("failed");
    co_return 0;
  }()),
               std::runtime_error);
  EXPECT_NO_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()));
}

}  // namespace
}  // namespace remote_desktop_core::runtime
