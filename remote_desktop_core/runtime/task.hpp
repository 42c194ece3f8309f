#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

namespace detail {
struct TaskState;
// Aborts every task spawned on `context` that is still running and waits until all have
// ended (also those they spawn meanwhile). Called by Runtime's destructor; the context's
// threads must still run.
void abort_tasks_and_wait(asio::execution_context& context);
}  // namespace detail

class Task;

// Starts `body` on a fresh strand of `executor`'s execution context, never nested in a strand
// that `executor` may be (the spawner's own, say), and never inline on the spawning thread: the
// body begins in a handler posted to its strand. The task owns the coroutine from then on.
// A body that ends with an exception other than operation_aborted logs ERROR
// "Task {} failed: {}" (the name and the exception's text); an aborted task logs nothing.
// Give a body its state as parameters: the captures of a coroutine lambda called in place
// (`[x]() -> asio::awaitable<void> {...}()`) die with the lambda, before the body runs.
Task spawn(asio::any_io_executor executor, asio::awaitable<void> body, std::string name = {});

// The handle of a spawned coroutine. Move-only; dropping it leaves the task running.
// Every member may be called on any thread. A moved-from handle counts as finished.
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;

  // Ends the task at its next suspension point: the wait it is in (or the next one it starts)
  // throws operation_aborted and the coroutine unwinds. Idempotent; no effect on an ended task.
  // For ending tasks; a single wait is given up through a stop token (wait_status.hpp).
  void abort();
  // Whether the task has ended (normally, by an exception or by abort). Does not wait.
  bool is_finished() const;
  // Waits until the task has ended, however it ended. Abortable.
  asio::awaitable<void> join() const;
  // The strand the task runs on: its start, its resumptions and abort() are all posted there,
  // in order. Tests hold it busy to order events against the task. Empty for a moved-from
  // handle.
  asio::any_io_executor executor() const;
  // Blocks the calling thread until the task has ended or `timeout` passed; true when ended.
  // For threads outside the runtime (tests, shutdown).
  bool join_for(std::chrono::milliseconds timeout) const;

 private:
  friend Task spawn(asio::any_io_executor, asio::awaitable<void>, std::string);
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace remote_desktop_core::runtime
