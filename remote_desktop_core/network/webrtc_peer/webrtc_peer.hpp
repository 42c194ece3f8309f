#pragma once

// The WebRTC peer of a session: one peer connection with one data channel "remote-desktop".
// The sharing side offers and creates the channel; the viewing side answers and receives it.
// Candidates are not trickled: each side gathers for at most ICE_GATHER_TIMEOUT and hands over
// one SDP text, which does not offer trickle ICE either. Failures are Network errors with fixed
// texts. Every operation runs on the calling task; callers hold no GStreamer type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/network/ice_servers.hpp"
#include "remote_desktop_core/network/webrtc_peer/liveness.hpp"
#include "remote_desktop_core/network/webrtc_peer/stun_probe.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/oneshot.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_core::network::webrtc_peer {

namespace asio = boost::asio;

inline constexpr std::string_view DATA_CHANNEL_LABEL = "remote-desktop";
inline constexpr std::chrono::seconds ICE_GATHER_TIMEOUT{5};
inline constexpr std::chrono::seconds DATA_CHANNEL_TIMEOUT{10};
static_assert(FIRST_MESSAGE_LIMIT > DATA_CHANNEL_TIMEOUT);

// The largest message the sending side accepts, whatever the peer allows, and the largest one
// that is delivered, which every description of ours advertises (a=max-message-size): a longer
// received message is dropped and closes the channel.
inline constexpr std::size_t MAX_SEND_MESSAGE = 65536;
inline constexpr std::size_t MAX_RECEIVE_MESSAGE = 65535;
// The most bytes of received messages that wait for a channel's handler at once unless the
// session sets another budget (set_receive_budget); beyond it the channel is closed.
inline constexpr std::size_t RECEIVE_QUEUE_BYTES = 64 * 1024 * 1024;

// How a peer connection is built beyond its ICE servers.
struct PeerOptions {
  // Addresses the ICE agent gathers host candidates on; empty means the usable addresses of the
  // interfaces that are up (local_addresses.hpp), loopback left out, so tests that connect on one
  // machine name "127.0.0.1".
  std::vector<std::string> local_addresses;
  // How long create_offer and create_answerer_peer let gathering run.
  std::chrono::steady_clock::duration ice_gather_timeout = ICE_GATHER_TIMEOUT;
  // How long the peer creation waits for one of the STUN servers to answer (stun_probe.hpp).
  std::chrono::steady_clock::duration stun_probe_timeout = STUN_PROBE_TIMEOUT;
};

// Runs once per received message, on a task of ours; the next message waits until it ends.
using MessageHandler = std::function<asio::awaitable<void>(std::vector<std::uint8_t>)>;

// The stack's objects (peer_connection.hpp, data_channel.hpp; only network/ sees them).
class PeerConnection;
class DataChannel;

// The handles of one session's connection. Copies share ownership. The channel handle does not
// keep the connection: when the last connection handle goes without close(), the connection is
// stopped in the background all the same, and its channels deliver nothing more. Either way the
// open channels and the DTLS connection are closed first, so the peer learns of the end at once
// (peer_gone).
struct WebRtcPeer {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<DataChannel> data_channel;
};

// The answering side's hand-over of the first arriving channel. The sender sits in the slot
// until the first arrival takes it; later arrivals find the slot empty.
using DataChannelSender = runtime::OneShotSender<std::shared_ptr<DataChannel>>;
using DataChannelTx = std::shared_ptr<runtime::AsyncMutex<std::optional<DataChannelSender>>>;
using DataChannelRx = runtime::OneShotReceiver<std::shared_ptr<DataChannel>>;

struct AnsweringPeer {
  std::shared_ptr<PeerConnection> peer_connection;
  DataChannelRx data_channel_rx;
  std::string answer_sdp;
};

// Both sides' peer creation gives webrtcbin the STUN server of the list that answers first, as
// webrtcbin takes a single one; a list where none answers within the options' probe time gets
// none, so gathering never waits for a STUN server that is down or does not resolve.

// Makes ready, once per process and in the background on `executor`'s blocking pool, what the
// first peer connection would otherwise make on its way to its description: GStreamer, and the
// RSA certificate that webrtcbin 1.22's DTLS decoder generates at its first use (0.3 s and more)
// although every connection is given one of its own. A connection made meanwhile waits for that
// certificate rather than making a second one. Returns at once.
void prepare_peer_connections(const asio::any_io_executor& executor);

// Sharing side: a peer connection with the channel DATA_CHANNEL_LABEL, not open yet.
asio::awaitable<error::Result<WebRtcPeer>> create_offerer_peer(
    const std::vector<IceServer>& ice_servers, const PeerOptions& options = {});

// Sharing side, right after create_offerer_peer: the offer's SDP with the candidates gathered
// within the options' gathering time. `stop` cuts the gathering short, for a caller that then
// gives up.
asio::awaitable<error::Result<std::string>> create_offer(const WebRtcPeer& peer,
                                                         std::stop_token stop = {});

// Waits until candidate gathering has completed, at most `timeout`; on time-out logs a WARN and
// returns all the same. Returns at once, without a word, once `stop` is stopped.
asio::awaitable<void> wait_ice_gathering(
    const PeerConnection& peer_connection,
    std::chrono::steady_clock::duration timeout = ICE_GATHER_TIMEOUT, std::stop_token stop = {});

// Sharing side: applies the viewer's answer; the channel opens in the background.
asio::awaitable<error::Result<void>> set_remote_answer(const WebRtcPeer& peer,
                                                       const std::string& answer_sdp);

// Viewing side: a peer connection that has applied `offer_sdp`, with its answer's SDP, and the
// receiver of the channel that the sharing side will open. `stop` cuts the gathering short.
asio::awaitable<error::Result<AnsweringPeer>> create_answerer_peer(
    const std::vector<IceServer>& ice_servers, const std::string& offer_sdp,
    const PeerOptions& options = {}, std::stop_token stop = {});

// Viewing side, after the answer was sent: the first channel that arrives, once it is open,
// within `timeout` from the start of this wait. Once `stop` is stopped it gives up with Network
// "Data channel wait stopped".
asio::awaitable<error::Result<WebRtcPeer>> wait_data_channel(
    std::shared_ptr<PeerConnection> peer_connection, DataChannelRx data_channel_rx,
    std::chrono::steady_clock::duration timeout = DATA_CHANNEL_TIMEOUT, std::stop_token stop = {});

// Starts the consumer that hands the channel's messages, one at a time and in order, to
// `handler`; a handler that is still busy holds the later messages back. Once per channel.
runtime::Task set_message_handler(const std::shared_ptr<DataChannel>& channel,
                                  MessageHandler handler);

// One binary message; the error's detail is the stack's text, for callers to put in their own.
// Fails at once when the channel is not open or the message is longer than the negotiated size
// (the smaller of the two descriptions' a=max-message-size, ours being MAX_RECEIVE_MESSAGE); the
// channel stays usable.
error::Result<void> send_binary(const std::shared_ptr<DataChannel>& channel,
                                std::span<const std::uint8_t> bytes);

// How many bytes of received messages may wait for the channel's handler (RECEIVE_QUEUE_BYTES
// at first); a message beyond it is dropped and the channel closed. Any time, from any task.
void set_receive_budget(const std::shared_ptr<DataChannel>& channel, std::size_t bytes);

// The bytes sent on the channel that the stack still holds (webrtcbin's "buffered-amount").
std::size_t buffered_amount(const std::shared_ptr<DataChannel>& channel);

// Why this side closed the channel because of what the peer sent, as the user is told it: in the
// user's language where the stack's terms (PeerGone's detail) would not do. Nothing when it did
// not close it so.
std::optional<std::string> closed_here_for_user(const std::shared_ptr<DataChannel>& channel);

// Viewing side: the password as an AuthRequest message.
error::Result<void> send_auth_request(const WebRtcPeer& peer, std::string_view password);

// The bytes of one encoded VideoFrame message.
error::Result<void> send_frame(const WebRtcPeer& peer, std::span<const std::uint8_t> message);

// Follows an established session's peer by `rule` (liveness.hpp) and completes once it is gone:
// the channel is no longer open (closed by the peer, or its last handle is gone) or the peer
// closed the DTLS connection (closed, or lost when nothing had come from the peer for half the
// silence limit before); what this side sent went unanswered for the silence limit, the stream
// that the rule expects stayed silent or never started, or ICE failed (lost); DTLS failed, or
// this side closed the channel because of what the peer sent (failed, `detail` says why). Holds
// no handle of the connection or the channel meanwhile, so it keeps nothing alive. Abortable.
asio::awaitable<PeerGone> peer_gone(const WebRtcPeer& peer, LivenessRule rule);

// Sharing side, from the moment the viewer's answer was applied while it waits for the password:
// completes once the viewer is gone. The channel closed, before or after it opened (closed);
// once it is open, the peer closed the DTLS connection (closed), DTLS failed (failed) or ICE
// failed (lost); or nothing came on the channel within `first_message_limit` (lost). Its silence
// after its first message says nothing: the viewer only waits for the verdict. Holds no handle of
// the connection or the channel meanwhile. Nothing once `stop` is stopped
// (runtime/wait_status.hpp).
asio::awaitable<std::optional<PeerGone>> gone_before_first_message(
    const WebRtcPeer& peer, std::chrono::steady_clock::duration first_message_limit,
    std::stop_token stop);

// Closes the peer connection: its channel, SCTP, DTLS and ICE end. The open channels are closed
// first and the peer's acknowledgement awaited for at most a second each, then the DTLS
// connection with its close_notify alert, so that the peer learns of the end at once. Waits for
// it all; never fails.
asio::awaitable<void> close(const std::shared_ptr<PeerConnection>& peer_connection);

}  // namespace remote_desktop_core::network::webrtc_peer
