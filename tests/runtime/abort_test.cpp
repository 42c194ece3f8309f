// A task aborted while it waits on any primitive ends, releases what its frame held, and
// leaves the primitive usable for others.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/notify.hpp"
#include "remote_desktop_core/runtime/oneshot.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "remote_desktop_core/runtime/watch.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using test::StrandGate;

constexpr auto LONG_WAIT = EVENT_DEADLINE;

// Everything a blocked task may wait on, each set up so that the wait cannot complete.
struct Primitives {
  Primitives() {
    mutex_holder = mutex.try_lock();
    full_tx.try_send(0);
  }
  ~Primitives() {
    if (!blocking_released)
      release_blocking->set_value();
  }
  void release_blocking_call() {
    blocking_released = true;
    release_blocking->set_value();
  }

  AsyncMutex<> mutex;
  std::optional<AsyncMutex<>::Guard> mutex_holder;
  Notify notify;
  std::pair<WatchSender<int>, WatchReceiver<int>> watch = make_watch(0);
  std::pair<Sender<int>, Receiver<int>> empty = make_unbounded_channel<int>();
  std::pair<Sender<int>, Receiver<int>> full = make_channel<int>(1);
  Sender<int>& full_tx = full.first;
  std::pair<OneShotSender<int>, OneShotReceiver<int>> oneshot = make_oneshot<int>();
  std::shared_ptr<std::promise<void>> release_blocking = std::make_shared<std::promise<void>>();
  bool blocking_released = false;
  std::optional<Task> other_task;
};

struct Case {
  std::string name;
  std::function<asio::awaitable<void>(Primitives&)> wait;
  // The primitive still works for others after the abort.
  std::function<void(Runtime&, Primitives&)> still_usable;
};

TEST(AbortTest, AbortedWaitOnEveryPrimitiveReleasesItsFrame) {
  Runtime rt(3, 2);
  const std::vector<Case> cases = {
      {"async mutex",
       [](Primitives& p) -> asio::awaitable<void> {
         AsyncMutex<>::Guard g = co_await p.mutex.lock();
       },
       [](Runtime&, Primitives& p) {
         p.mutex_holder.reset();
         EXPECT_TRUE(p.mutex.try_lock()) << "no ownership went to the aborted request";
       }},
      {"notify", [](Primitives& p) -> asio::awaitable<void> { co_await p.notify.notified(); },
       [](Runtime& runtime, Primitives& p) {
         Task next = spawn(runtime.executor(), [](Notify& n) -> asio::awaitable<void> {
           co_await n.notified();
         }(p.notify));
         StrandGate(next.executor()).pass();  // waiting
         p.notify.notify_waiters();
         EXPECT_TRUE(next.join_for(LONG_WAIT));
       }},
      {"watch", [](Primitives& p) -> asio::awaitable<void> { co_await p.watch.second.changed(); },
       [](Runtime&, Primitives& p) {
         p.watch.first.send(1);
         EXPECT_TRUE(p.watch.second.has_changed());
         EXPECT_EQ(p.watch.second.borrow(), 1);
       }},
      {"channel receive",
       [](Primitives& p) -> asio::awaitable<void> { co_await p.empty.second.recv(); },
       [](Runtime&, Primitives& p) {
         EXPECT_EQ(p.empty.first.try_send(5), TrySend::ok);
         EXPECT_EQ(p.empty.second.try_recv(), 5);
       }},
      {"channel send while full",
       [](Primitives& p) -> asio::awaitable<void> { co_await p.full_tx.send(9); },
       [](Runtime&, Primitives& p) {
         EXPECT_EQ(p.full.second.try_recv(), 0);
         EXPECT_EQ(p.full.second.try_recv(), std::nullopt) << "the aborted send queued nothing";
         EXPECT_EQ(p.full_tx.try_send(1), TrySend::ok);
       }},
      {"one-shot", [](Primitives& p) -> asio::awaitable<void> { co_await p.oneshot.second.recv(); },
       [](Runtime& runtime, Primitives& p) {
         EXPECT_TRUE(p.oneshot.first.send(3));
         Recv<int> got =
             runtime.block_on([](OneShotReceiver<int>& r) -> asio::awaitable<Recv<int>> {
               asio::any_io_executor executor = co_await asio::this_coro::executor;
               Deadline limit(executor, LONG_WAIT);
               std::stop_token token = limit.token();
               Recv<int> v = co_await r.recv(std::move(token));
               co_return v;
             }(p.oneshot.second));
         ASSERT_TRUE(got.ok());
         EXPECT_EQ(got.value(), 3);
       }},
      {"sleep",
       [](Primitives&) -> asio::awaitable<void> {
         const std::chrono::hours long_time(1);
         co_await sleep(long_time);
       },
       [](Runtime&, Primitives&) {}},
      {"spawn_blocking",
       [](Primitives& p) -> asio::awaitable<void> {
         auto work = [release = p.release_blocking] { release->get_future().wait(); };
         co_await spawn_blocking(std::move(work));
       },
       [](Runtime&, Primitives& p) { p.release_blocking_call(); }},
      {"join of another task",
       [](Primitives& p) -> asio::awaitable<void> { co_await p.other_task->join(); },
       [](Runtime&, Primitives& p) {
         EXPECT_FALSE(p.other_task->is_finished());
         p.other_task->abort();
         EXPECT_TRUE(p.other_task->join_for(LONG_WAIT));
       }},
  };

  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      Primitives p;
      p.other_task.emplace(rt.spawn([]() -> asio::awaitable<void> {
        const std::chrono::hours long_time(1);
        co_await sleep(long_time);
      }()));
      AsyncMutex<> held;
      auto frame_object = std::make_shared<int>(1);
      std::weak_ptr<int> frame_object_alive = frame_object;

      Task blocked = spawn(rt.executor(),
                           [](const Case& cs, Primitives& prims, AsyncMutex<>& h,
                              std::shared_ptr<int> obj) -> asio::awaitable<void> {
                             AsyncMutex<>::Guard guard = co_await h.lock();
                             co_await cs.wait(prims);
                             *obj = 2;  // never reached
                           }(c, p, held, std::move(frame_object)));
      StrandGate(blocked.executor()).pass();  // suspended in the case's wait
      ASSERT_FALSE(blocked.is_finished()) << c.name;
      EXPECT_FALSE(held.try_lock()) << c.name;

      blocked.abort();
      ASSERT_TRUE(blocked.join_for(LONG_WAIT)) << c.name;
      EXPECT_TRUE(frame_object_alive.expired()) << c.name;
      EXPECT_TRUE(held.try_lock()) << c.name << ": the guard was released";
      c.still_usable(rt, p);
      p.other_task->abort();
      ASSERT_TRUE(p.other_task->join_for(LONG_WAIT));
    }
  }
}

}  // namespace
}  // namespace remote_desktop_core::runtime
