#include "remote_desktop_core/runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

namespace remote_desktop_core::runtime::detail {

// A request's place in the queue. Until the request has taken the lock (consume), destroying
// the ticket gives the request up: a grant that already reached it is passed on, otherwise it
// leaves the queue. This also holds when the waiting coroutine is destroyed while suspended.
class MutexCore::Ticket {
 public:
  Ticket(MutexCore& core, std::shared_ptr<WaitNode> node) : core_(core), node_(std::move(node)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (consumed_)
      return;
    std::lock_guard lock(*core_.mutex_);
    if (node_->woken()) {
      core_.unlock_locked();
    } else {
      core_.queue_.remove(node_.get());
    }
  }
  // Caller holds the core's mutex.
  void consume() { consumed_ = true; }

 private:
  MutexCore& core_;
  std::shared_ptr<WaitNode> node_;
  bool consumed_ = false;
};

bool MutexCore::try_lock() {
  std::lock_guard lock(*mutex_);
  if (locked_)
    return false;
  locked_ = true;
  return true;
}

asio::awaitable<bool> MutexCore::acquire(std::stop_token stop) {
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::shared_ptr<WaitNode> node;
  {
    std::lock_guard lock(*mutex_);
    if (stop.stop_requested())
      co_return false;
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw_aborted();
    // While the lock is held it is handed over directly, so a free lock means that nobody is
    // waiting (nodes left in the queue were stopped or aborted and are skipped).
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    node = std::make_shared<WaitNode>(mutex_);
    queue_.add(node);
  }
  Ticket ticket(*this, node);
  for (;;) {
    co_await WaitNode::wait(node, stop);
    std::lock_guard lock(*mutex_);
    if (stop.stop_requested())
      co_return false;
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw_aborted();
    if (node->woken()) {
      ticket.consume();
      co_return true;
    }
  }
}

void MutexCore::unlock() {
  std::lock_guard lock(*mutex_);
  unlock_locked();
}

void MutexCore::unlock_locked() {
  if (!queue_.wake_first())
    locked_ = false;
}

}  // namespace remote_desktop_core::runtime::detail
