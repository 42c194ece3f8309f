#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/gstreamer.hpp"
#include "remote_desktop_core/network/webrtc_peer/ice_config.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/watch.hpp"

namespace remote_desktop_core::network::webrtc_peer {

namespace asio = boost::asio;

// What a promise of webrtcbin produced: `replied` is false when the promise ended unanswered.
struct PromiseReply {
  bool replied = false;
  StructurePtr reply;
};

struct PeerLink;

// What webrtcbin's threads report about the peer once the connection is watched: the time of
// the latest packet received from it, of the first packet sent since, and the ICE and DTLS
// states.
struct PeerSignals {
  using Clock = std::chrono::steady_clock;
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
  static Clock::time_point at(Clock::rep ticks) {
    return Clock::time_point(Clock::duration(ticks));
  }

  // Both set when the watch starts; the latest packet's time from then on.
  std::atomic<Clock::rep> watched_since{0};
  std::atomic<Clock::rep> last_received{0};
  // 0 while nothing was sent since the latest packet received.
  std::atomic<Clock::rep> unanswered_since{0};
  std::atomic<GstWebRTCICEConnectionState> ice{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};
  std::atomic<GstWebRTCDTLSTransportState> dtls{GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW};
};

// One webrtcbin in its own pipeline: the session's peer connection. Shared by the session's
// holders; the members may be called from any task. Every callback of webrtcbin copies what it
// is given and posts it into the runtime; the one step taken on webrtcbin's thread is wrapping
// a channel that arrives, whose signals must be connected before webrtcbin emits on it. No
// exception leaves a callback (c_boundary.hpp): a failing one ends the channels. Stopping the pipeline blocks, so it happens on the runtime's blocking pool:
// awaited by close(), or started by the destructor when the last handle goes without a close.
// Handles must be released while the runtime still runs.
// Which description webrtcbin creates.
enum class DescriptionKind { offer, answer };
// Whose description is applied: this connection's own, or the peer's.
enum class SdpSide { local, remote };

class PeerConnection {
 public:
  // `arrivals`, when given, receives every data channel the remote peer opens, in the order
  // webrtcbin reports them; the answering side gives one, the offering side none.
  static error::Result<std::shared_ptr<PeerConnection>> create(
      asio::any_io_executor executor, const IceConfig& ice, const PeerOptions& options,
      std::optional<runtime::Sender<std::shared_ptr<DataChannel>>> arrivals = std::nullopt);

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  const PeerOptions& options() const { return options_; }
  // Of the connection's DTLS certificate, "sha-256 " and the hex pairs, for its descriptions.
  const std::string& certificate_fingerprint() const { return fingerprint_; }
  // Where the connection's own tasks are spawned, each on a strand of its own.
  const asio::any_io_executor& executor() const { return executor_; }

  // An ordered, reliable channel announced in-band, not yet open. Fails with the stack's text.
  error::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);

  // webrtcbin's create-offer or create-answer, without options.
  asio::awaitable<PromiseReply> create_description(DescriptionKind kind);
  // webrtcbin's set-local-description or set-remote-description.
  asio::awaitable<PromiseReply> set_description(SdpSide side,
                                                GstWebRTCSessionDescription* description);
  // The current local description's SDP text, candidates included.
  std::optional<std::string> local_sdp() const;
  // True once candidate gathering has completed.
  runtime::WatchReceiver<bool> watch_gathering() const;

  // Starts following the peer, once the connection is up: every packet received from it and sent
  // to it, the ICE connection state and the DTLS transport's state. Later calls return the same
  // signals; once closed, signals that never change.
  std::shared_ptr<const PeerSignals> watch_peer();

  // Counts as received what the kernel holds or dropped for the peer's socket since the last
  // call: while this side's receive path is held up, libnice reads nothing and the probe sees
  // nothing, however much the peer sends. Called by the watch at every tick.
  void sample_arrivals();

  // Closes the open channels and the DTLS connection (the peer sees both close), then stops
  // webrtcbin: SCTP, DTLS and ICE end; every channel's delivery ends. Runs on the blocking pool;
  // later calls return at once.
  asio::awaitable<void> close();

  // The webrtcbin element, for tests that drive the stack directly. Null once closed.
  GstElement* webrtcbin() const;

 private:
  struct Stack {
    Webrtcbin bin;
    std::shared_ptr<PeerLink> link;
    std::vector<gulong> handlers;
    // Set by watch_peer.
    bool watched = false;
    GObjectPtr<GObject> dtls_transport = nullptr;
    gulong dtls_handler = 0;
    std::vector<std::pair<GstPtr<GstPad>, gulong>> probes = {};
    // Where libnice receives the peer's packets, and what its socket held when last sampled.
    struct Arrivals {
      GObjectPtr<GObject> agent;
      guint stream = 0;
      guint component = 0;
      int fd = -1;
      std::uint32_t queued = 0;
      std::uint32_t dropped = 0;
    };
    std::vector<Arrivals> arrivals = {};
    void stop();
  };

  PeerConnection(asio::any_io_executor executor, PeerOptions options, Stack stack);
  std::optional<Stack> take_stack();
  static asio::awaitable<void> stop_on_blocking_pool(Stack stack);
  // A reference of our own to the element, null once closed.
  GstPtr<GstElement> element() const;

  asio::any_io_executor executor_;
  PeerOptions options_;
  std::string fingerprint_;
  std::shared_ptr<PeerLink> link_;
  mutable std::mutex mutex_;
  std::optional<Stack> stack_;
};

}  // namespace remote_desktop_core::network::webrtc_peer
