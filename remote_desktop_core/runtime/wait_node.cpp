#include "remote_desktop_core/runtime/wait_node.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace remote_desktop_core::runtime::detail {

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

void WaitNode::OnStop::operator()() const noexcept {
  std::lock_guard lock(*node->mutex_);
  node->complete(Reason::stopped);
}

void WaitNode::OnCancel::operator()(asio::cancellation_type_t type) const {
  if (type == asio::cancellation_type::none)
    return;
  if (std::shared_ptr<WaitNode> self = node.lock()) {
    std::lock_guard lock(*self->mutex_);
    self->complete(Reason::aborted);
  }
}

void WaitNode::arm(asio::any_completion_handler<void(boost::system::error_code)> handler,
                   asio::any_io_executor executor, asio::cancellation_slot slot,
                   std::stop_token stop) {
  // Both before the handler is published: after that a completion may already be running on
  // the waiter's executor, and it owns the slot and the stop callback. Emission cannot happen
  // meanwhile (it runs on the waiter's executor, which is here); a stop may, and the callback
  // then only marks the node, which completes below.
  if (slot.is_connected())
    slot.template emplace<OnCancel>(OnCancel{weak_from_this()});
  if (stop.stop_possible())
    on_stop_.emplace(std::move(stop), OnStop{this});

  std::lock_guard lock(*mutex_);
  // Not move-assignment: in Boost 1.81's Asio it wraps the source as an lvalue instead of taking
  // it (https://github.com/chriskohlhoff/asio/issues/1180).
  handler_.swap(handler);
  executor_ = std::move(executor);
  slot_ = slot;
  if (reason_ != Reason::pending)
    post_completion();
}

bool WaitNode::complete(Reason reason) {
  if (reason_ != Reason::pending)
    return false;
  reason_ = reason;
  if (handler_)
    post_completion();
  return true;
}

void WaitNode::post_completion() {
  boost::system::error_code ec;
  if (reason_ == Reason::aborted)
    ec = asio::error::operation_aborted;
  asio::post(executor_, [self = shared_from_this(), handler = std::move(handler_), slot = slot_,
                         ec]() mutable {
    // The slot and the stop callback belong to this wait, which ends here, on the waiter's
    // executor and without the owner's mutex (dropping the callback may wait for it to return).
    if (slot.is_connected())
      slot.clear();
    self->on_stop_.reset();
    std::move(handler)(ec);
  });
}

void WaiterList::remove(const WaitNode* node) {
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [node](const std::shared_ptr<WaitNode>& n) { return n.get() == node; });
  if (it != nodes_.end())
    nodes_.erase(it);
}

void WaiterList::wake_all() {
  for (const std::shared_ptr<WaitNode>& node : nodes_)
    node->wake();
  nodes_.clear();
}

bool WaiterList::wake_first() {
  while (!nodes_.empty()) {
    std::shared_ptr<WaitNode> node = std::move(nodes_.front());
    nodes_.pop_front();
    if (node->wake())
      return true;
  }
  return false;
}

}  // namespace remote_desktop_core::runtime::detail
