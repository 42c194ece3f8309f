#pragma once

#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace remote_desktop_core::runtime::test {

namespace asio = boost::asio;

// Holds a strand busy so that everything posted to it meanwhile (completions, abort emissions)
// runs only after open(), in the order in which it was posted. Tasks spawned with
// spawn(gate.strand(), ...) run on strands nested in it and are held as well.
// Occupies one worker thread while closed.
class StrandGate {
 public:
  explicit StrandGate(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}
  ~StrandGate() { open(); }

  asio::any_io_executor strand() const { return strand_; }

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
  asio::strand<asio::any_io_executor> strand_;
  std::promise<void> release_;
  bool closed_ = false;
};

}  // namespace remote_desktop_core::runtime::test
