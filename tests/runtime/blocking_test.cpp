#include "remote_desktop_core/runtime/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::runtime {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using test::StrandGate;

class BlockingTest : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
};

bool on_pool(asio::any_io_executor pool) {
  return pool.target<asio::thread_pool::executor_type>()->running_in_this_thread();
}

bool on_own_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread();
}

TEST_F(BlockingTest, RunsOnThePoolAndResumesOnTheCallersStrand) {
  struct Seen {
    std::string value;
    bool ran_on_pool = false;
    bool resumed_on_own_strand = false;
  };
  Seen seen;
  Task task = rt.spawn([](asio::any_io_executor pool, Seen& out) -> asio::awaitable<void> {
    asio::any_io_executor own = co_await asio::this_coro::executor;
    bool ran_on_pool = false;
    auto work = [&ran_on_pool, pool] {
      ran_on_pool = on_pool(pool);
      return std::string("computed");
    };
    std::string value = co_await spawn_blocking(std::move(work));
    out.resumed_on_own_strand = on_own_strand(own);
    out.ran_on_pool = ran_on_pool;
    out.value = value;
  }(rt.blocking_executor(), seen));
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  EXPECT_EQ(seen.value, "computed");
  EXPECT_TRUE(seen.ran_on_pool);
  EXPECT_TRUE(seen.resumed_on_own_strand);
}

TEST_F(BlockingTest, RethrowsWhatTheFunctionThrew) {
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    auto fail = [] { throw std::runtime_error("no"); };
    co_await spawn_blocking(std::move(fail));
  }()),
               std::runtime_error);
  int calls = 0;
  rt.block_on([](int& n) -> asio::awaitable<void> {
    auto count = [&n] { ++n; };
    co_await spawn_blocking(std::move(count));
  }(calls));
  EXPECT_EQ(calls, 1);
}

// The aborted caller ends at once; the function still runs to its end and its result is
// dropped without anybody waiting for it.
TEST_F(BlockingTest, AbortAbandonsTheWaitNotTheWork) {
  struct Result {
    std::shared_ptr<std::promise<void>> dropped;
    Result(const Result&) = delete;
    Result(Result&& other) noexcept = default;
    explicit Result(std::shared_ptr<std::promise<void>> p) : dropped(std::move(p)) {}
    ~Result() {
      if (dropped)
        dropped->set_value();
    }
  };
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto dropped = std::make_shared<std::promise<void>>();
  std::future<void> finished_future = finished->get_future();
  std::future<void> dropped_future = dropped->get_future();
  std::atomic<bool> resumed{false};

  Task caller =
      spawn(rt.executor(),
            [](auto rel, auto fin, auto drop, std::atomic<bool>& res) -> asio::awaitable<void> {
              auto work = [rel, fin, drop] {
                rel->get_future().wait();
                fin->set_value();
                return Result(drop);
              };
              Result r = co_await spawn_blocking(std::move(work));
              res = true;
            }(release, finished, dropped, resumed));
  StrandGate(caller.executor()).pass();
  caller.abort();
  ASSERT_TRUE(caller.join_for(EVENT_DEADLINE)) << "the caller does not wait for the function";
  EXPECT_EQ(finished_future.wait_for(0s), std::future_status::timeout);

  release->set_value();
  EXPECT_EQ(finished_future.wait_for(EVENT_DEADLINE), std::future_status::ready);
  EXPECT_EQ(dropped_future.wait_for(EVENT_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace remote_desktop_core::runtime
