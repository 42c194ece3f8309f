#include "remote_desktop_core/connection/sharing_session.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/session_steps.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/stream/pipeline.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};

namespace auth_gate = network::auth_gate;
namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

// Everything from the offer to the accepted password, once the peer connection exists; gives
// the installed handler's key-frame trigger to `key_frames` and its input release to
// `release_input`. The caller closes the connection when this fails.
asio::awaitable<Result<void>> negotiate(ConnectionManager& manager, SetupCancel& cancel,
                                        const std::shared_ptr<signaling::SignalingClient>& client,
                                        const webrtc_peer::WebRtcPeer& peer,
                                        const std::string& peer_id, std::string password_hash,
                                        const SharingOptions& options,
                                        encode::KeyFrameTrigger& key_frames,
                                        std::function<void()>& release_input) {
  std::stop_token offer_stop = cancel.token();
  Result<std::string> offer = co_await webrtc_peer::create_offer(peer, std::move(offer_stop));
  if (cancel.fired())
    co_return cancelled_error();
  if (offer.has_error())
    co_return offer.error();

  logger.info("Created WebRTC offer, sending to peer {}", peer_id);
  // Arguments named first (runtime/coroutines.md).
  std::string offer_type(signaling::signaling_message_type::OFFER);
  Result<void> sent = co_await send_sdp(*client, std::move(offer_type), peer_id, std::move(*offer));
  if (sent.has_error())
    co_return sent.error();

  logger.info("Waiting for answer from {}", peer_id);
  std::string answer_type(signaling::signaling_message_type::ANSWER);
  std::string no_sdp("No SDP in answer");
  std::string timeout_text("Timeout waiting for answer");
  Result<std::string> sdp =
      co_await wait_sdp_from(cancel, *client, std::move(answer_type), peer_id, std::move(no_sdp),
                             options.answer_timeout, std::move(timeout_text));
  if (sdp.has_error())
    co_return sdp.error();

  logger.info("Received answer, setting remote description");
  Result<void> applied = co_await webrtc_peer::set_remote_answer(peer, *sdp);
  if (applied.has_error())
    co_return applied.error();

  std::unique_ptr<input::InputInjector> injector = std::move(manager.injector);
  if (!injector)
    logger.error("Инжектор не задан — удалённый ввод работать не будет");
  std::shared_ptr<auth_gate::AuthGate> gate = auth_gate::create_auth_gate(
      std::move(password_hash), options.auth_pause_unit, connection::verify_password);
  // Until the password is accepted the viewer has no business sending more than its password:
  // what it sends while the gate pauses waits in the channel's queue.
  webrtc_peer::set_receive_budget(peer.data_channel, auth_gate::PENDING_RECEIVE_BYTES);
  // No wait since the answer was applied: the channel cannot have opened yet, so the handler is
  // in place before the viewer's first message.
  auth_gate::AttachedHandler handler =
      auth_gate::attach_message_handler(peer, std::move(injector), gate);
  {
    // This side reads no video: a frame the peer sends finds the queue gone and is dropped.
    runtime::Receiver<encode::EncodedFrame> unread = std::move(handler.frames);
  }
  auth_gate::AuthStateReceiver verdict = handler.auth;
  key_frames = handler.key_frames;
  release_input = handler.release_input;

  logger.info("Ждём пароль от {}", peer_id);
  co_return co_await wait_verdict_from(cancel, std::move(verdict), options.auth_timeout, peer,
                                       options.first_message_limit, std::move(gate));
}

}  // namespace

asio::awaitable<Result<void>> run_sharing_session(ConnectionManager& manager, std::string peer_id,
                                                  std::string password_hash, SharingOptions options,
                                                  std::optional<SetupCancel> cancel) {
  if (!cancel)
    cancel.emplace(*manager.cancel);
  // The client the manager holds now; a later go-online step does not change this session's.
  std::shared_ptr<signaling::SignalingClient> client = manager.signaling;
  if (!client)
    co_return CoreError::connection("Not connected to signaling");
  std::unique_ptr<capture::ScreenCapturer> capturer = std::move(manager.capturer);
  if (!capturer)
    co_return CoreError::connection("No capturer set");
  std::unique_ptr<encode::VideoEncoder> encoder = std::move(manager.encoder);
  if (!encoder)
    co_return CoreError::connection("No encoder set");

  Result<webrtc_peer::WebRtcPeer> created =
      co_await webrtc_peer::create_offerer_peer(manager.config.ice_servers, options.peer);
  if (created.has_error())
    co_return created.error();
  webrtc_peer::WebRtcPeer peer = std::move(*created);

  encode::KeyFrameTrigger key_frames;
  std::function<void()> release_input;
  Result<void> accepted =
      co_await negotiate(manager, *cancel, client, peer, peer_id, std::move(password_hash), options,
                         key_frames, release_input);
  if (accepted.has_error()) {
    // Input accepted just before a cancel would otherwise stay pressed.
    if (release_input)
      release_input();
    // A refusal for good has already been handed to the channel by the handler.
    co_await webrtc_peer::close(peer.peer_connection);
    co_return accepted.error();
  }

  webrtc_peer::set_receive_budget(peer.data_channel, webrtc_peer::RECEIVE_QUEUE_BYTES);
  logger.info("Собеседник авторизован, включаем захват");
  logger.info("Захват {}x{} @ {}fps", capturer->capturer_width(), capturer->capturer_height(),
              manager.fps);
  auto [pipeline, frames] =
      stream::create_stream_pipeline(std::move(capturer), std::move(encoder), manager.fps);
  // The viewer's key-frame requests, and the frame sender's after a backlog, reach the pipeline.
  pipeline.key_frames = key_frames;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Task sender = runtime::spawn(
      executor, stream::run_frame_sender(std::move(frames), peer, key_frames), "frame sender");
  runtime::Task streaming =
      runtime::spawn(executor, stream::run_stream_pipeline(std::move(pipeline)), "pipeline");

  ActiveSession session{.peer = std::move(peer),
                        .sender_task = std::move(sender),
                        .pipeline_task = std::move(streaming),
                        .video_rx = std::nullopt,
                        .request_key_frame = {},
                        .release_input = std::move(release_input),
                        .role = SessionRole::sharing,
                        .peer_id = peer_id};
  co_await store_session(manager, std::move(session), options.liveness);
  logger.info("Streaming started to peer {}", peer_id);
  co_return Result<void>{};
}

}  // namespace remote_desktop_core::connection
