/*
 * Builds and runs the WebRTC peer of a session on top of the PeerConnection and DataChannel
 * wrappers around webrtcbin. The sharing side calls create_offerer_peer, then create_offer, then
 * set_remote_answer; the viewing side calls create_answerer_peer, then wait_data_channel. Both
 * paths share helpers that pick the first STUN server to answer, read or parse descriptions, apply
 * them through promise replies and wait for gathering. Once a channel exists, thin wrappers
 * forward sends and budgets. peer_gone and gone_before_first_message poll PeerSignals and the
 * channel's state on a short tick and classify how the peer ended, while holding only weak
 * handles.
 */
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/ice_config.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/sdp_check.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

using error::CoreError;
using error::Result;

// webrtcbin's ICE servers for one connection, with the STUN server that answers first.
asio::awaitable<IceConfig> stack_ice_config(const std::vector<IceServer>& ice_servers,
                                            const PeerOptions& options) {
  std::vector<RtcIceServer> records;
  records.reserve(ice_servers.size());
  for (const IceServer& server : ice_servers) {
    records.push_back(convert_ice_server(server));
  }
  // ice_config fills the whole config, including its stun_servers list; only stun_server is chosen
  // afterwards.
  IceConfig config = ice_config(records);
  // Named first (runtime/coroutines.md).
  std::vector<std::string> candidates = config.stun_servers;
  // The probe gets its own copy of the list; when no server answers within stun_probe_timeout,
  // stun_server stays empty.
  std::optional<std::string> answering =
      co_await first_answering_stun_server(std::move(candidates), options.stun_probe_timeout);
  config.stun_server = answering.value_or("");
  co_return config;
}

// The description inside a create-offer or create-answer reply.
Result<DescriptionPtr> description_of(const PromiseReply& outcome, const char* field,
                                      const char* failure) {
  // A reply that never came, or that carries an error, is reported as the failure prefix plus the
  // problem text, for example "Failed to create offer: " followed by it.
  if (std::optional<std::string> problem = reply_error(outcome.replied, outcome.reply.get())) {
    return CoreError::network(std::string(failure) + *problem);
  }
  GstWebRTCSessionDescription* raw = nullptr;
  // A missing reply, a missing or wrongly typed field, and a null description all give the same
  // error, such as "Failed to create offer: webrtcbin gave no offer".
  if (outcome.reply == nullptr ||
      !gst_structure_get(outcome.reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw,
                         nullptr) ||
      raw == nullptr) {
    return CoreError::network(std::string(failure) + "webrtcbin gave no " + field);
  }
  return DescriptionPtr(raw);
}

// Our check first, then GStreamer's parser, so that a text that is no SDP changes nothing.
Result<DescriptionPtr> parse_description(const std::string& sdp, GstWebRTCSDPType type,
                                         const char* failure) {
  // sdp_problem rejects the text before GStreamer sees it, and its reason is appended to the
  // caller's prefix.
  if (std::optional<std::string> problem = sdp_problem(sdp)) {
    return CoreError::network(std::string(failure) + *problem);
  }
  GstSDPMessage* raw = nullptr;
  // The parser can fail after allocating a message, so a non-null raw is freed on that path. On
  // success the message passes to gst_webrtc_session_description_new, which takes ownership of it.
  if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    if (raw != nullptr) {
      gst_sdp_message_free(raw);
    }
    return CoreError::network(std::string(failure) + "GStreamer cannot parse it");
  }
  return DescriptionPtr(gst_webrtc_session_description_new(type, raw));
}

// Sets the description on the given side, waits for webrtcbin's promise reply and turns any reply
// error into a Network error with the `failure` prefix.
asio::awaitable<Result<void>> apply(PeerConnection& connection, SdpSide side,
                                    GstWebRTCSessionDescription* description, const char* failure) {
  PromiseReply outcome = co_await connection.set_description(side, description);
  if (std::optional<std::string> problem = reply_error(outcome.replied, outcome.reply.get())) {
    co_return CoreError::network(std::string(failure) + *problem);
  }
  co_return Result<void>{};
}

// Gathering, then the local description with what was gathered.
asio::awaitable<Result<std::string>> gathered_local_sdp(const PeerConnection& connection,
                                                        std::stop_token stop) {
  // The gathering limit comes from the connection's own PeerOptions, not from a parameter.
  const std::chrono::steady_clock::duration timeout = connection.options().ice_gather_timeout;
  // This wait ends without an error on completion, on time-out or on stop, so the SDP read next
  // holds whatever candidates were gathered by then.
  co_await wait_ice_gathering(connection, timeout, std::move(stop));
  // The description is read only after gathering, so that it carries the candidates; without a
  // local description there is nothing to hand over.
  std::optional<std::string> sdp = connection.local_sdp();
  if (!sdp) {
    co_return CoreError::network("No local description");
  }
  co_return std::move(*sdp);
}

asio::awaitable<void> on_remote_data_channel(DataChannelTx data_channel_tx,
                                             std::shared_ptr<DataChannel> channel) {
  logger.info("Received data channel: {}", channel->label());
  // The slot is held locked while the sender is taken out of it.
  auto slot = co_await data_channel_tx->lock();
  std::optional<DataChannelSender> sender;
  // The swap leaves nullopt in the slot, so only the first channel finds a sender; every later
  // arrival finds nothing.
  sender.swap(*slot);
  if (sender) {
    // A receiver that gave up already drops the handle with the send.
    sender->send(std::move(channel));
  }
  // A second or later channel: released here, nothing else is done with it.
}

// One consumer for all arrivals of a connection, so that the first channel webrtcbin reports
// is the first to reach the hand-over. Ends when the connection stops.
asio::awaitable<void> hand_over_arrivals(runtime::Receiver<std::shared_ptr<DataChannel>> arrivals,
                                         DataChannelTx data_channel_tx) {
  for (;;) {
    // recv stops being ok once the arrival sender is gone, which ends this consumer.
    runtime::Recv<std::shared_ptr<DataChannel>> arrived = co_await arrivals.recv();
    if (!arrived.ok()) {
      co_return;
    }
    std::shared_ptr<DataChannel> channel = arrived.take();
    // Each arrival is handled completely before the next recv, which keeps webrtcbin's order.
    co_await on_remote_data_channel(data_channel_tx, std::move(channel));
  }
}

}  // namespace

void prepare_peer_connections(const asio::any_io_executor& executor) {
  static std::once_flag once;
  // Only the first call in the process posts warm_up_stack to the executor's blocking pool; later
  // calls do nothing, whatever executor they pass. The captured reference is used only inside
  // call_once.
  std::call_once(once, [&executor] { runtime::post_blocking(executor, warm_up_stack); });
}

asio::awaitable<Result<WebRtcPeer>> create_offerer_peer(const std::vector<IceServer>& ice_servers,
                                                        const PeerOptions& options) {
  // The STUN probe finishes before the connection is built, so webrtcbin gets the chosen server
  // from the start.
  const IceConfig ice = co_await stack_ice_config(ice_servers, options);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // No arrival sender is passed here, because this side creates its channel itself.
  Result<std::shared_ptr<PeerConnection>> connection =
      PeerConnection::create(executor, ice, options);
  if (connection.has_error()) {
    co_return connection.error();
  }
  // The channel is created before the offer, so that the offer includes the data channel's
  // application section.
  Result<std::shared_ptr<DataChannel>> channel =
      (*connection)->create_data_channel(std::string(DATA_CHANNEL_LABEL));
  if (channel.has_error()) {
    co_return CoreError::network("Failed to create data channel: " + channel.error().detail());
  }
  logger.info("WebRTC data channel created: {}", (*channel)->label());
  co_return WebRtcPeer{std::move(*connection), std::move(*channel)};
}

asio::awaitable<Result<std::string>> create_offer(const WebRtcPeer& peer, std::stop_token stop) {
  PeerConnection& connection = *peer.peer_connection;
  // Waits for webrtcbin's promise reply to the create-offer request.
  const PromiseReply created = co_await connection.create_description(DescriptionKind::offer);
  Result<DescriptionPtr> offer = description_of(created, "offer", "Failed to create offer: ");
  if (offer.has_error()) {
    co_return offer.error();
  }
  // The SDP is completed before it is set locally, so the applied description, and the text that
  // local_sdp returns later, advertise MAX_RECEIVE_MESSAGE (65535) and this connection's
  // certificate fingerprint.
  complete_local_description((*offer)->sdp, MAX_RECEIVE_MESSAGE,
                             connection.certificate_fingerprint());
  // A borrowed pointer; `offer` keeps ownership of it across the await below.
  GstWebRTCSessionDescription* description = offer->get();
  const char* failure = "Failed to set local description: ";
  Result<void> set = co_await apply(connection, SdpSide::local, description, failure);
  if (set.has_error()) {
    co_return set.error();
  }
  // Returns the SDP with the gathered candidates, not the offer text created above.
  co_return co_await gathered_local_sdp(connection, std::move(stop));
}

asio::awaitable<void> wait_ice_gathering(const PeerConnection& peer_connection,
                                         std::chrono::steady_clock::duration timeout,
                                         std::stop_token stop) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The deadline's token fires after `timeout`; StopLink merges it with the caller's token, so
  // either one ends the wait.
  runtime::Deadline limit(executor, timeout);
  const runtime::StopLink either(limit.token(), std::move(stop));
  runtime::WatchReceiver<bool> gathered = peer_connection.watch_gathering();
  // Checking before waiting returns at once when gathering is already complete; the loop handles a
  // change that still reads false.
  while (!gathered.borrow()) {
    std::stop_token token = either.token();
    const runtime::WaitStatus status = co_await gathered.changed(std::move(token));
    // stopped covers both the deadline and the caller's stop; the warning is logged only when the
    // deadline expired.
    if (status == runtime::WaitStatus::stopped) {
      if (limit.expired())
        logger.warn("Сбор ICE не завершился за 5 с, отправляем SDP как есть");
      co_return;
    }
    // The watch's sender is gone, so the value can no longer change.
    if (status == runtime::WaitStatus::closed) {
      co_return;
    }
  }
}

asio::awaitable<Result<void>> set_remote_answer(const WebRtcPeer& peer,
                                                const std::string& answer_sdp) {
  // The answer is parsed before anything is applied, so a bad text leaves the connection as it
  // was.
  Result<DescriptionPtr> answer =
      parse_description(answer_sdp, GST_WEBRTC_SDP_TYPE_ANSWER, "Invalid answer SDP: ");
  if (answer.has_error()) {
    co_return answer.error();
  }
  GstWebRTCSessionDescription* description = answer->get();
  const char* failure = "Failed to set remote answer: ";
  Result<void> set = co_await apply(*peer.peer_connection, SdpSide::remote, description, failure);
  if (set.has_error()) {
    co_return set.error();
  }
  logger.info("Remote answer установлен");
  co_return Result<void>{};
}

asio::awaitable<Result<AnsweringPeer>> create_answerer_peer(
    const std::vector<IceServer>& ice_servers, const std::string& offer_sdp,
    const PeerOptions& options, std::stop_token stop) {
  // The arrival queue exists before the connection, so the connection has its sender from creation
  // on and queues every channel webrtcbin reports.
  auto [arrival_sender, arrival_receiver] =
      runtime::make_unbounded_channel<std::shared_ptr<DataChannel>>();
  const IceConfig ice = co_await stack_ice_config(ice_servers, options);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<std::shared_ptr<PeerConnection>> created =
      PeerConnection::create(executor, ice, options, std::move(arrival_sender));
  if (created.has_error()) {
    co_return created.error();
  }
  std::shared_ptr<PeerConnection> connection = std::move(*created);
  // The one-shot's sender sits in a locked slot shared with the arrivals consumer; the receiver
  // goes to the caller inside AnsweringPeer.
  auto [channel_sender, channel_receiver] = runtime::make_oneshot<std::shared_ptr<DataChannel>>();
  auto data_channel_tx = std::make_shared<runtime::AsyncMutex<std::optional<DataChannelSender>>>(
      std::move(channel_sender));
  // Installed before the offer is applied, so no arrival is missed.
  runtime::spawn(connection->executor(),
                 hand_over_arrivals(std::move(arrival_receiver), data_channel_tx),
                 "data channel arrivals");

  // Parsed only after the consumer is running, so that applying the offer cannot report a channel
  // before anything reads the queue.
  Result<DescriptionPtr> offer =
      parse_description(offer_sdp, GST_WEBRTC_SDP_TYPE_OFFER, "Invalid offer SDP: ");
  if (offer.has_error()) {
    co_return offer.error();
  }
  GstWebRTCSessionDescription* remote = offer->get();
  const char* remote_failure = "Failed to set remote description: ";
  // The remote offer has to be set before webrtcbin can create an answer to it.
  Result<void> set = co_await apply(*connection, SdpSide::remote, remote, remote_failure);
  if (set.has_error()) {
    co_return set.error();
  }
  const PromiseReply created_answer =
      co_await connection->create_description(DescriptionKind::answer);
  Result<DescriptionPtr> answer =
      description_of(created_answer, "answer", "Failed to create answer: ");
  if (answer.has_error()) {
    co_return answer.error();
  }
  // Completed in the same way as the offer, before it is set locally.
  complete_local_description((*answer)->sdp, MAX_RECEIVE_MESSAGE,
                             connection->certificate_fingerprint());
  GstWebRTCSessionDescription* local = answer->get();
  const char* local_failure = "Failed to set local description: ";
  set = co_await apply(*connection, SdpSide::local, local, local_failure);
  if (set.has_error()) {
    co_return set.error();
  }
  // Gathering runs after the local answer is set, as it does for the offer.
  Result<std::string> sdp = co_await gathered_local_sdp(*connection, std::move(stop));
  if (sdp.has_error()) {
    co_return sdp.error();
  }
  // The caller passes data_channel_rx to wait_data_channel after sending answer_sdp.
  co_return AnsweringPeer{std::move(connection), std::move(channel_receiver), std::move(*sdp)};
}

asio::awaitable<Result<WebRtcPeer>> wait_data_channel(
    std::shared_ptr<PeerConnection> peer_connection, DataChannelRx data_channel_rx,
    std::chrono::steady_clock::duration timeout, std::stop_token stop) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // One deadline covers both the arrival and the opening: with a 10 s timeout, a channel that
  // arrives at 7 s has 3 s left to open.
  runtime::Deadline limit(executor, timeout);
  const runtime::StopLink either(limit.token(), std::move(stop));
  // Tells a time-out apart from a caller's stop by whether the deadline has expired.
  const auto gave_up = [&limit] {
    return CoreError::network(limit.expired() ? "Timeout waiting for data channel"
                                              : "Data channel wait stopped");
  };
  std::stop_token arrival_token = either.token();
  runtime::Recv<std::shared_ptr<DataChannel>> arrived =
      co_await data_channel_rx.recv(std::move(arrival_token));
  if (arrived.stopped()) {
    co_return gave_up();
  }
  // The one-shot's sender was destroyed without sending a channel.
  if (arrived.closed()) {
    co_return CoreError::network("Data channel sender dropped");
  }
  std::shared_ptr<DataChannel> channel = arrived.take();
  // The first message the viewer sends must find the channel open.
  runtime::WatchReceiver<ChannelState> state = channel->watch_state();
  // A channel that arrives already open skips the wait.
  while (state.borrow() != ChannelState::open) {
    std::stop_token token = either.token();
    const runtime::WaitStatus status = co_await state.changed(std::move(token));
    if (status == runtime::WaitStatus::stopped) {
      co_return gave_up();
    }
    if (status == runtime::WaitStatus::closed) {
      co_return CoreError::network("Timeout waiting for data channel");
    }
  }
  co_return WebRtcPeer{std::move(peer_connection), std::move(channel)};
}

runtime::Task set_message_handler(const std::shared_ptr<DataChannel>& channel,
                                  MessageHandler handler) {
  return channel->set_message_handler(std::move(handler));
}

Result<void> send_binary(const std::shared_ptr<DataChannel>& channel,
                         std::span<const std::uint8_t> bytes) {
  return channel->send(bytes);
}

void set_receive_budget(const std::shared_ptr<DataChannel>& channel, std::size_t bytes) {
  channel->set_receive_budget(bytes);
}

std::size_t buffered_amount(const std::shared_ptr<DataChannel>& channel) {
  return channel->buffered_amount();
}

std::optional<std::string> closed_here_for_user(const std::shared_ptr<DataChannel>& channel) {
  return channel->closed_here_for_user();
}

Result<void> send_auth_request(const WebRtcPeer& peer, std::string_view password) {
  // encode_auth_request produces the message's bytes, which go out as one binary message; a
  // failure keeps the stack's detail after this side's own prefix.
  Result<void> sent = peer.data_channel->send(encode_auth_request(password));
  if (sent.has_error()) {
    return CoreError::network("Не удалось отправить пароль: " + sent.error().detail());
  }
  return {};
}

Result<void> send_frame(const WebRtcPeer& peer, std::span<const std::uint8_t> message) {
  // The frame is already encoded; the stack's detail is kept after the prefix.
  Result<void> sent = peer.data_channel->send(message);
  if (sent.has_error()) {
    return CoreError::network("Failed to send frame: " + sent.error().detail());
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds in_ms(Clock::duration d) {
  // Truncates to whole milliseconds for the texts of the PeerGone results.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Nothing from the peer for the rule's time: the peer is lost. Until the stream's first message
// a viewing side waits for it alone: what it sent itself, and had acknowledged, says nothing of
// a sharing side that is slow to start.
std::optional<PeerGone> silence(const PeerSignals& signals, const LivenessRule& rule,
                                bool streaming) {
  // Example: with first_picture_limit 15 s and watched_since 16 s ago, a viewer that has no stream
  // message yet is lost. Before that point, the other checks below are not made at all.
  const Clock::time_point now = Clock::now();
  if (rule.receives_stream && !streaming) {
    const Clock::duration waited = now - PeerSignals::at(signals.watched_since.load());
    if (waited >= rule.first_picture_limit) {
      return PeerGone{PeerGone::Kind::lost,
                      fmt::format("No picture from the peer for {} ms", in_ms(waited).count())};
    }
    return std::nullopt;
  }
  // PeerSignals::at turns the stored counts back into time points. An unanswered_since of 0 means
  // nothing this side sent is awaiting an answer.
  const Clock::duration since_received = now - PeerSignals::at(signals.last_received.load());
  const Clock::rep unanswered = signals.unanswered_since.load();
  // A pending send older than silence_limit makes any side lost; a receiving side is also lost
  // after silence_limit without anything from the peer.
  if ((unanswered != 0 && now - PeerSignals::at(unanswered) >= rule.silence_limit) ||
      (rule.receives_stream && since_received >= rule.silence_limit)) {
    return PeerGone{PeerGone::Kind::lost, fmt::format("Nothing received from the peer for {} ms",
                                                      in_ms(since_received).count())};
  }
  return std::nullopt;
}

// How the connection that `signals` follow has ended, if it has.
std::optional<PeerGone> transport_gone(const PeerSignals& signals) {
  // DTLS is checked before ICE, so a closed or failed DTLS connection decides the kind even if ICE
  // has failed as well.
  switch (signals.dtls.load()) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED:
      return PeerGone{PeerGone::Kind::closed, "DTLS connection closed by the peer"};
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED:
      return PeerGone{PeerGone::Kind::failed, "DTLS connection failed"};
    default:
      break;
  }
  if (signals.ice.load() == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
    return PeerGone{PeerGone::Kind::lost, "ICE connection failed"};
  }
  return std::nullopt;
}

// How the channel ended: this side closed it because of what the peer sent, or the peer did.
PeerGone channel_end(const std::weak_ptr<DataChannel>& data_channel) {
  // Only a channel that is still alive and that this side closed because of the peer gives failed;
  // a channel that is gone, or that the peer closed, gives closed.
  if (std::shared_ptr<DataChannel> channel = data_channel.lock()) {
    if (std::optional<std::string> why = channel->closed_here()) {
      return PeerGone{PeerGone::Kind::failed, std::move(*why)};
    }
  }
  return PeerGone{PeerGone::Kind::closed, "Data channel closed"};
}

// The latest long silence of the peer that this side saw: half the silence limit or more.
struct Quiet {
  // Zero means that no long silence has been seen.
  Clock::duration longest{0};
  // When that silence was last observed; RECENT_QUIET is measured from here.
  Clock::time_point seen{};
};

// How soon after such a silence a close still counts as its end: SCTP's retransmissions bring
// what was waiting at once, the close among it.
constexpr std::chrono::seconds RECENT_QUIET{2};

// A close that comes right after a good part of the limit without a packet from the peer is the
// peer's silence limit at work, its close reaching us over a path that has just come back: the
// connection was lost, on both sides.
PeerGone judged(PeerGone gone, const Quiet& quiet) {
  // Only closed is turned into lost. Example: with silence_limit 10 s, a silence of 6 s (at least
  // half the limit) last seen 1 s before a close gives "Data channel closed after 6000 ms without
  // anything from the peer".
  if (gone.kind == PeerGone::Kind::closed && quiet.longest > Clock::duration{0} &&
      Clock::now() - quiet.seen <= RECENT_QUIET) {
    return PeerGone{PeerGone::Kind::lost,
                    fmt::format("{} after {} ms without anything from the peer", gone.detail,
                                in_ms(quiet.longest).count())};
  }
  return gone;
}

std::uint64_t messages_of(const std::weak_ptr<DataChannel>& data_channel) {
  std::shared_ptr<DataChannel> channel = data_channel.lock();
  // A channel that is gone counts as having received nothing.
  return channel ? channel->messages_received() : 0;
}

asio::awaitable<PeerGone> until_gone(std::weak_ptr<PeerConnection> connection,
                                     std::shared_ptr<const PeerSignals> signals,
                                     std::weak_ptr<DataChannel> data_channel,
                                     runtime::WatchReceiver<ChannelState> channel,
                                     LivenessRule rule) {
  // The channel's state wakes the wait at once; the rest is looked at on every tick.
  const Clock::duration tick = std::clamp<Clock::duration>(
      rule.silence_limit / 10, std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  // The tick is a tenth of silence_limit, kept between 20 and 100 ms: a 5 s limit gives 500 ms,
  // clamped to 100 ms; 400 ms gives 40 ms.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The baseline for `streaming`: the stream counts as started once a message arrives after this
  // wait began.
  const std::uint64_t messages_before = messages_of(data_channel);
  Quiet quiet;
  for (;;) {
    // The channel's state is checked first each round, so a closed channel wins over a transport
    // or silence verdict in the same round.
    if (channel.borrow() != ChannelState::open) {
      co_return judged(channel_end(data_channel), quiet);
    }
    if (std::optional<PeerGone> ended = transport_gone(*signals)) {
      co_return judged(std::move(*ended), quiet);
    }
    // The connection is held only for this call, so the wait keeps nothing alive.
    if (std::shared_ptr<PeerConnection> alive = connection.lock()) {
      alive->sample_arrivals();
    }
    const bool streaming = messages_of(data_channel) > messages_before;
    if (std::optional<PeerGone> silent = silence(*signals, rule, streaming)) {
      co_return std::move(*silent);
    }
    // A viewing side hears nothing before the stream starts, and that says nothing.
    if (streaming || !rule.receives_stream) {
      const Clock::time_point now = Clock::now();
      const Clock::duration since = now - PeerSignals::at(signals->last_received.load());
      // Only silences of at least half the limit are recorded.
      if (since >= rule.silence_limit / 2) {
        // A sighting more than RECENT_QUIET after the previous one starts a new silence; otherwise
        // the longest value so far is kept. For example, 5.2 s and then 5.3 s 100 ms later keep
        // 5.3 s.
        quiet.longest = now - quiet.seen > RECENT_QUIET ? since : std::max(quiet.longest, since);
        quiet.seen = now;
      }
    }
    // A fresh deadline each round: the wait ends at the tick or on a state change, and a stopped
    // status simply starts the next round.
    runtime::Deadline next(executor, tick);
    std::stop_token token = next.token();
    const runtime::WaitStatus status = co_await channel.changed(std::move(token));
    // The channel's state watch ended, which is treated as the channel's end.
    if (status == runtime::WaitStatus::closed) {
      co_return judged(channel_end(data_channel), quiet);
    }
  }
}

}  // namespace

asio::awaitable<PeerGone> peer_gone(const WebRtcPeer& peer, LivenessRule rule) {
  // peer_gone is not itself a coroutine: the shared handles are turned into weak ones at this
  // call, and the returned frame holds only those, the signals and the state receiver, so `peer`
  // need not outlive the call.
  std::shared_ptr<const PeerSignals> signals = peer.peer_connection->watch_peer();
  return until_gone(peer.peer_connection, std::move(signals), peer.data_channel,
                    peer.data_channel->watch_state(), rule);
}

namespace {

asio::awaitable<std::optional<PeerGone>> until_gone_before_first_message(
    std::weak_ptr<PeerConnection> connection, runtime::WatchReceiver<ChannelState> channel,
    std::shared_ptr<const std::atomic<bool>> heard, Clock::duration first_message_limit,
    std::stop_token stop) {
  // A tenth of the limit, kept between 20 and 250 ms: a 30 s limit gives 3 s, clamped to 250 ms.
  const Clock::duration tick = std::clamp<Clock::duration>(
      first_message_limit / 10, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The clock starts when the awaitable first runs, since Asio awaitables begin only when they are
  // awaited.
  const Clock::time_point started = Clock::now();
  std::shared_ptr<const PeerSignals> signals;
  for (;;) {
    // The stop is checked at the top of every round, before any verdict.
    if (stop.stop_requested()) {
      co_return std::nullopt;
    }
    const ChannelState state = channel.borrow();
    // A channel that is closing already counts as closed.
    if (state == ChannelState::closing || state == ChannelState::closed) {
      co_return PeerGone{PeerGone::Kind::closed, "Data channel closed"};
    }
    // Signals are taken once, at the first round that finds the channel open, and are kept after
    // that.
    if (state == ChannelState::open && !signals) {
      // Once the channel is open the connection's transports exist and can be followed.
      std::shared_ptr<PeerConnection> alive = connection.lock();
      // The connection is already gone, so its channel cannot deliver anything more.
      if (!alive) {
        co_return PeerGone{PeerGone::Kind::closed, "Data channel closed"};
      }
      signals = alive->watch_peer();
    }
    if (signals) {
      if (std::optional<PeerGone> ended = transport_gone(*signals)) {
        co_return std::move(*ended);
      }
    }
    // `heard` is the channel's first-message flag; once it is set, the time limit no longer
    // applies.
    if (const Clock::duration waited = Clock::now() - started;
        !heard->load() && waited >= first_message_limit) {
      co_return PeerGone{
          PeerGone::Kind::lost,
          fmt::format("Nothing received on the channel for {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())};
    }
    runtime::Deadline next(executor, tick);
    // The tick's deadline and the caller's stop both end the wait; on a stop, the next round
    // returns nothing.
    runtime::StopLink either(next.token(), stop);
    std::stop_token until_tick = either.token();
    const runtime::WaitStatus changed = co_await channel.changed(std::move(until_tick));
    // The channel's state watch ended, which is treated as the channel closing.
    if (changed == runtime::WaitStatus::closed) {
      co_return PeerGone{PeerGone::Kind::closed, "Data channel closed"};
    }
  }
}

}  // namespace

asio::awaitable<std::optional<PeerGone>> gone_before_first_message(
    const WebRtcPeer& peer, Clock::duration first_message_limit, std::stop_token stop) {
  // Like peer_gone, this is not a coroutine: the watches and a weak handle are taken at the call,
  // and `peer` is not used after it returns.
  return until_gone_before_first_message(peer.peer_connection, peer.data_channel->watch_state(),
                                         peer.data_channel->watch_first_message(),
                                         first_message_limit, std::move(stop));
}

asio::awaitable<void> close(const std::shared_ptr<PeerConnection>& peer_connection) {
  // Awaits the connection's whole close sequence before returning.
  co_await peer_connection->close();
}

}  // namespace remote_desktop_core::network::webrtc_peer
