#pragma once

// Two peers of one process connected through the wrapper on loopback, a recorder for what a
// channel's message handler receives, and the process's resident memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/oneshot.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::webrtc_peer::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tests run in a network namespace that has only loopback, which libnice leaves out unless
// named.
inline PeerOptions loopback() {
  return PeerOptions{{"127.0.0.1"}};
}

inline void require(bool done, const char* step) {
  if (!done) {
    throw std::runtime_error(step);
  }
}

template <class T>
T value_or_throw(error::Result<T> result, const char* step) {
  if (result.has_error()) {
    throw std::runtime_error(std::string(step) + ": " + result.error().text());
  }
  return std::move(*result);
}

inline void check(error::Result<void> result, const char* step) {
  if (result.has_error()) {
    throw std::runtime_error(std::string(step) + ": " + result.error().text());
  }
}

// Waits until the channel is in `wanted` state, at most `timeout`; false on time-out.
asio::awaitable<bool> wait_state(
    const DataChannel& channel, ChannelState wanted,
    std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE);

struct Pair {
  WebRtcPeer offerer;
  WebRtcPeer answerer;
  std::string offer_sdp;
  std::string answer_sdp;
};

// Rewrites a description on its way to the peer.
using SdpEdit = std::string (*)(std::string);

// The order of calls of the two session flows, with the signaling left out; the offerer applies
// the answer as `edit_answer` leaves it.
asio::awaitable<Pair> connect_pair(std::vector<IceServer> ice_servers = {},
                                   PeerOptions options = loopback(), SdpEdit edit_answer = nullptr);

// The same with an offerer of webrtcbin as it is, which neither advertises a message size nor
// learns ours (the answer reaches it without its a=max-message-size): like a peer that ignores
// RFC 8841, it sends messages of up to 65,536 bytes.
asio::awaitable<Pair> connect_pair_to_size_ignoring_offerer(PeerOptions options = loopback());

// `sdp` without its a=max-message-size lines.
std::string without_max_message_size(std::string sdp);
asio::awaitable<void> close_pair(const Pair& pair);

// What a handler received, in order; `next` waits with a deadline.
class Recorder {
 public:
  Recorder() {
    auto [sender, receiver] = runtime::make_unbounded_channel<std::vector<std::uint8_t>>();
    sender_ = std::make_shared<runtime::Sender<std::vector<std::uint8_t>>>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // The handler holds the only sender, so the recorder sees the end once the delivery task has
  // ended and released it.
  MessageHandler handler() {
    auto sender = std::move(sender_);
    return [sender](std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
      sender->try_send(std::move(bytes));
      co_return;
    };
  }

  // The next message; `stopped` on time-out, `closed` once the handler is gone.
  asio::awaitable<runtime::Recv<std::vector<std::uint8_t>>> next(
      std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, timeout);
    std::stop_token token = limit.token();
    co_return co_await receiver_->recv(std::move(token));
  }

  // The next `count` messages, or fewer when one does not come in time.
  asio::awaitable<std::vector<std::vector<std::uint8_t>>> take(std::size_t count);

 private:
  std::shared_ptr<runtime::Sender<std::vector<std::uint8_t>>> sender_;
  std::optional<runtime::Receiver<std::vector<std::uint8_t>>> receiver_;
};

// While it lives, every packet of `connection` is dropped on its way in and out, as on a network
// that is gone (libnice's STUN checks do not go through the pipeline and still pass). Watch the
// other side: a probe that this side's source had before the cut still sees what arrives.
class PathCut {
 public:
  explicit PathCut(const PeerConnection& connection);
  ~PathCut();
  PathCut(const PathCut&) = delete;
  PathCut& operator=(const PathCut&) = delete;

 private:
  std::vector<std::pair<GstPtr<GstPad>, gulong>> probes_;
};

// Sends `message` on `channel` every `period`, as a sharing side streams, until aborted.
asio::awaitable<void> keep_sending(std::shared_ptr<DataChannel> channel,
                                   std::vector<std::uint8_t> message,
                                   std::chrono::milliseconds period = 100ms);

// peer_gone on a task of its own from construction on, as a stored session runs it.
class PeerWatch {
 public:
  PeerWatch(asio::any_io_executor executor, const WebRtcPeer& peer, LivenessRule rule)
      : PeerWatch(executor, peer, rule, runtime::make_oneshot<PeerGone>()) {}
  ~PeerWatch() { task_.abort(); }

  // How the peer went, or nothing when it has not gone within `limit`.
  asio::awaitable<std::optional<PeerGone>> gone(std::chrono::milliseconds limit) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline deadline(executor, limit);
    std::stop_token token = deadline.token();
    runtime::Recv<PeerGone> gone = co_await rx_.recv(std::move(token));
    if (!gone.ok())
      co_return std::nullopt;
    co_return gone.take();
  }

 private:
  using Pair = std::pair<runtime::OneShotSender<PeerGone>, runtime::OneShotReceiver<PeerGone>>;
  PeerWatch(asio::any_io_executor executor, const WebRtcPeer& peer, LivenessRule rule, Pair ends)
      : task_(runtime::spawn(executor, report(peer_gone(peer, rule), std::move(ends.first)),
                             "watch")),
        rx_(std::move(ends.second)) {}
  static asio::awaitable<void> report(asio::awaitable<PeerGone> gone,
                                      runtime::OneShotSender<PeerGone> tx) {
    PeerGone why = co_await std::move(gone);
    tx.send(std::move(why));
  }

  runtime::Task task_;
  runtime::OneShotReceiver<PeerGone> rx_;
};

// The resident memory of this process.
long resident_kib();

// Bytes that differ by position and by message.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  }
  return bytes;
}

}  // namespace remote_desktop_core::network::webrtc_peer::testing
