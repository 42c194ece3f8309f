#include "remote_desktop_core/runtime/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using test::StrandGate;

constexpr auto LONG_WAIT = EVENT_DEADLINE;

class AsyncMutexTest : public ::testing::Test {
 protected:
  Runtime rt{3, 2};
};

// Requests that reach the mutex in a known order are granted in that order, while the lock is
// released from pool threads (the guard is moved to and dropped on the blocking pool). Each
// waiter is queued on the mutex before the next one starts.
TEST_F(AsyncMutexTest, GrantsInArrivalOrderUnderContention) {
  constexpr int WAITERS = 8;
  for (int round = 0; round < 25; ++round) {
    AsyncMutex<std::vector<int>> mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    std::vector<Task> tasks;
    for (int i = 0; i < WAITERS; ++i) {
      tasks.push_back(spawn(rt.executor(),
                            [](AsyncMutex<std::vector<int>>& m, int id) -> asio::awaitable<void> {
                              auto guard = co_await m.lock();
                              guard->push_back(id);
                              auto release = [g = std::move(guard)]() mutable { g.release(); };
                              co_await spawn_blocking(std::move(release));
                            }(mutex, i)));
      // The waiter has reached lock() once its strand has run past its start.
      StrandGate(tasks.back().executor()).pass();
    }
    holder.reset();

    for (Task& t : tasks)
      ASSERT_TRUE(t.join_for(LONG_WAIT));
    auto check = mutex.try_lock();
    ASSERT_TRUE(check);
    EXPECT_EQ(**check, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "round " << round;
  }
}

// Tasks on several worker threads and a plain thread using try_lock never overlap: the
// unprotected read-modify-write inside the lock would lose increments (and TSan would report
// the race) if they did.
TEST_F(AsyncMutexTest, ExcludesAcrossThreads) {
  constexpr int TASKS = 4;
  constexpr int ROUNDS = 200;
  AsyncMutex<int> counter(0);
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};

  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < ROUNDS; ++i) {
      auto guard = co_await counter.lock();
      if (inside.exchange(true))
        ++overlaps;
      int seen = *guard;
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      *guard = seen + 1;
      inside = false;
    }
  };
  std::vector<Task> tasks;
  for (int i = 0; i < TASKS; ++i)
    tasks.push_back(rt.spawn(body()));

  int taken_by_thread = 0;
  std::thread plain([&] {
    while (taken_by_thread < ROUNDS) {
      if (auto guard = counter.try_lock()) {
        if (inside.exchange(true))
          ++overlaps;
        ++**guard;
        inside = false;
        ++taken_by_thread;
      } else {
        std::this_thread::yield();
      }
    }
  });
  plain.join();
  for (Task& t : tasks)
    ASSERT_TRUE(t.join_for(LONG_WAIT));

  EXPECT_EQ(overlaps.load(), 0);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, TASKS * ROUNDS + ROUNDS);
}

TEST_F(AsyncMutexTest, LockWithStopTokenOnAFreeMutex) {
  struct Case {
    std::string name;
    bool stop_first;
    bool expect_guard;
  };
  const std::vector<Case> cases = {
      {"not stopped: locks", false, true},
      {"stopped before: stop wins over a free lock", true, false},
  };
  for (const Case& c : cases) {
    AsyncMutex<> mutex;
    std::stop_source stop;
    if (c.stop_first)
      stop.request_stop();
    bool got = rt.block_on([](AsyncMutex<>& m, std::stop_token t) -> asio::awaitable<bool> {
      auto guard = co_await m.lock(t);
      co_return guard.has_value();
    }(mutex, stop.get_token()));
    EXPECT_EQ(got, c.expect_guard) << c.name;
    EXPECT_TRUE(mutex.try_lock()) << c.name << ": the mutex must be free afterwards";
  }
}

// A pending lock given up by stop or abort, before or after the unlock granted it, owns
// nothing: the next waiter gets the lock and the mutex stays usable.
TEST_F(AsyncMutexTest, CancelledPendingLockPassesOwnershipOn) {
  enum class How { stop, abort };
  struct Case {
    std::string name;
    How how;
    bool granted_first;  // the unlock reaches the request before its cancellation is seen
  };
  const std::vector<Case> cases = {
      {"stopped before the grant", How::stop, false},
      {"aborted before the grant", How::abort, false},
      {"stopped after the grant", How::stop, true},
      {"aborted after the grant", How::abort, true},
  };
  for (int round = 0; round < 50; ++round) {
    for (const Case& c : cases) {
      AsyncMutex<int> mutex(0);
      auto holder = mutex.try_lock();
      ASSERT_TRUE(holder);
      std::stop_source stop;
      std::atomic<bool> first_got{false};

      Task first = spawn(rt.executor(),
                         [](AsyncMutex<int>& m, std::stop_token t,
                            std::atomic<bool>& got) -> asio::awaitable<void> {
                           auto guard = co_await m.lock(t);
                           if (guard)
                             got = true;
                         }(mutex, stop.get_token(), first_got));
      StrandGate gate(first.executor());
      gate.pass();  // the first request is queued
      Task second = spawn(rt.executor(), [](AsyncMutex<int>& m) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        *guard = 2;
      }(mutex));
      StrandGate(second.executor()).pass();  // and the second one after it

      if (!c.granted_first) {
        if (c.how == How::stop) {
          stop.request_stop();
        } else {
          first.abort();
        }
        ASSERT_TRUE(first.join_for(LONG_WAIT)) << c.name;
        holder.reset();
      } else {
        // The first request's resumption is held on its strand while the grant and the
        // cancellation both reach it. An abort is itself delivered on that strand, so it is
        // issued before the unlock to land first.
        gate.close();
        if (c.how == How::stop) {
          holder.reset();
          stop.request_stop();
        } else {
          first.abort();
          holder.reset();
        }
        gate.open();
        ASSERT_TRUE(first.join_for(LONG_WAIT)) << c.name;
      }
      ASSERT_TRUE(second.join_for(LONG_WAIT)) << c.name << " round " << round;
      EXPECT_FALSE(first_got) << c.name;
      auto after = mutex.try_lock();
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(**after, 2) << c.name;
    }
  }
}

// A grant that reached a waiter whose coroutine is then destroyed without running (its
// executor shut down) passes on instead of leaving the mutex locked for ever.
TEST_F(AsyncMutexTest, GrantToADestroyedWaiterPassesOn) {
  AsyncMutex<> mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  bool reached = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](AsyncMutex<>& m, bool& got) -> asio::awaitable<void> {
          auto guard = co_await m.lock();
          got = true;
        }(mutex, reached),
        [](std::exception_ptr) {});
    io.poll();  // the waiter is queued
    holder.reset();
    EXPECT_FALSE(mutex.try_lock());  // granted to the waiter
  }                                  // destroyed with the grant still queued
  EXPECT_FALSE(reached);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace remote_desktop_core::runtime
