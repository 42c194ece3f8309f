#pragma once

#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace remote_desktop_core::runtime::test {

namespace asio = boost::asio;

// Holds a strand busy so that everything posted to it meanwhile (completions, abort emissions)
// runs only after open(), in the order in which it was posted. Made on a task's own strand
// (Task::executor()), it orders events against that task: pass() returns once the task has run
// up to its first wait, close() holds its resumptions. Made on the executor of a runtime with
// one worker, it holds the whole runtime. Occupies one worker thread while closed.
class StrandGate {
 public:
  explicit StrandGate(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  ~StrandGate() { open(); }

  // Returns once the strand is held.
  void close() {
    release_ = std::promise<void>();
    // Shared: the poster may return and drop its side while set_value is still running.
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> held = entered->get_future();
    asio::post(strand_, [entered, released = release_.get_future()]() mutable {
      entered->set_value();
      released.wait();
    });
    held.wait();
    closed_ = true;
  }

  void open() {
    if (!closed_)
      return;
    closed_ = false;
    release_.set_value();
  }

  // Returns once everything posted to the strand before this call has run.
  void pass() {
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    asio::post(strand_, [reached] { reached->set_value(); });
    done.wait();
  }

 private:
  asio::any_io_executor strand_;
  std::promise<void> release_;
  bool closed_ = false;
};

}  // namespace remote_desktop_core::runtime::test
