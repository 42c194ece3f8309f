#include "remote_desktop_core/runtime/task.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/wait_node.hpp"

namespace remote_desktop_core::runtime {

namespace {
constexpr log::Target logger{"remote_desktop_core::runtime"};
}  // namespace

namespace detail {

struct TaskState {
  TaskState(std::string task_name, asio::strand<asio::any_io_executor> task_strand)
      : name(std::move(task_name)), strand(std::move(task_strand)) {}

  const std::string name;
  const asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand.
  asio::cancellation_signal signal;

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::condition_variable finished_cv;
  bool finished = false;
  WaiterList joiners;
};

namespace {

bool is_finished(TaskState& state) {
  std::lock_guard lock(*state.mutex);
  return state.finished;
}

bool wait_finished(TaskState& state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(*state.mutex);
  return state.finished_cv.wait_for(lock, timeout, [&] { return state.finished; });
}

void abort(const std::shared_ptr<TaskState>& state) {
  // Emission is not thread-safe: it runs on the task's strand, where the task's waits complete.
  asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

// The tasks spawned on one execution context, so that the runtime can end them before it
// stops its threads (a coroutine suspended on one of our primitives is not an Asio operation,
// and the context's shutdown would not destroy it).
class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<TaskState>& task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const std::weak_ptr<TaskState>& t) { return t.expired(); });
    tasks_.push_back(task);
  }

  // The tasks that have not ended yet.
  std::vector<std::shared_ptr<TaskState>> running() {
    std::vector<std::shared_ptr<TaskState>> live;
    std::lock_guard lock(mutex_);
    for (const std::weak_ptr<TaskState>& t : tasks_) {
      std::shared_ptr<TaskState> state = t.lock();
      if (state && !is_finished(*state))
        live.push_back(std::move(state));
    }
    return live;
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  // Weak: the registry must not keep a finished task's state alive.
  std::vector<std::weak_ptr<TaskState>> tasks_;
};

asio::execution_context::id TaskRegistry::id;

void finish(TaskState& state, const std::exception_ptr& error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        logger.error("Task {} failed: {}", state.name, e.what());
      }
    } catch (const std::exception& e) {
      logger.error("Task {} failed: {}", state.name, e.what());
    } catch (...) {
      logger.error("Task {} failed: {}", state.name, "unknown exception");
    }
  }
  std::lock_guard lock(*state.mutex);
  state.finished = true;
  state.joiners.wake_all();
  state.finished_cv.notify_all();
}

}  // namespace

void abort_tasks_and_wait(asio::execution_context& context) {
  auto& registry = asio::use_service<TaskRegistry>(context);
  // Unwinding tasks may spawn further ones; loop until none is left.
  for (auto tasks = registry.running(); !tasks.empty(); tasks = registry.running()) {
    for (const std::shared_ptr<TaskState>& task : tasks)
      abort(task);
    for (const std::shared_ptr<TaskState>& task : tasks) {
      std::unique_lock lock(*task->mutex);
      task->finished_cv.wait(lock, [&] { return task->finished; });
    }
  }
}

}  // namespace detail

namespace {

// The executor beneath every strand that `executor` is wrapped in: a strand made on a strand
// would serialise the task with the one that spawned it. Our strands are of these two kinds.
asio::any_io_executor context_executor(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (const auto* io_strand =
                   executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = io_strand->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace

Task spawn(asio::any_io_executor executor, asio::awaitable<void> body, std::string name) {
  auto strand = asio::make_strand(context_executor(executor));
  auto state = std::make_shared<detail::TaskState>(std::move(name), strand);
  asio::use_service<detail::TaskRegistry>(asio::query(executor, asio::execution::context))
      .add(state);
  // Posted, so that the body never starts inline on the spawning thread: a body that does not
  // wait would hold up its spawner. Everything posted to the strand later (an abort, a test's
  // gate) runs after the body has reached its first wait. The completion runs on the strand,
  // after the coroutine's frames are gone.
  asio::post(strand, [strand, state, body = std::move(body)]() mutable {
    asio::co_spawn(
        strand, std::move(body),
        asio::bind_cancellation_slot(state->signal.slot(),
                                     asio::bind_executor(strand, [state](std::exception_ptr error) {
                                       detail::finish(*state, error);
                                     })));
  });
  return Task(state);
}

asio::any_io_executor Task::executor() const {
  if (!state_)
    return {};
  return state_->strand;
}

void Task::abort() {
  if (state_)
    detail::abort(state_);
}

bool Task::is_finished() const {
  return !state_ || detail::is_finished(*state_);
}

asio::awaitable<void> Task::join() const {
  if (!state_)
    co_return;
  std::shared_ptr<detail::TaskState> state = state_;
  auto decide = [&]() -> std::optional<bool> {
    if (state->finished)
      return true;
    return std::nullopt;
  };
  std::stop_token never;
  co_await detail::wait_until<bool>(state->mutex, state->joiners, std::move(never), decide);
}

bool Task::join_for(std::chrono::milliseconds timeout) const {
  return !state_ || detail::wait_finished(*state_, timeout);
}

}  // namespace remote_desktop_core::runtime
