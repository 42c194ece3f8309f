#include "remote_desktop_core/connection/viewing_session.hpp"

#include <memory>
#include <utility>

#include "remote_desktop_core/connection/session_steps.hpp"
#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};

namespace auth_gate = network::auth_gate;
namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

}  // namespace

asio::awaitable<Result<void>> run_viewing_session(ConnectionManager& manager, std::string peer_id,
                                                  std::string password, ViewingOptions options,
                                                  std::optional<SetupCancel> cancel) {
  if (!cancel)
    cancel.emplace(*manager.cancel);
  std::shared_ptr<signaling::SignalingClient> client = manager.signaling;
  if (!client)
    co_return CoreError::connection("Not connected to signaling");
  if (cancel->fired())
    co_return cancelled_error();

  // Arguments named first (runtime/coroutines.md).
  std::string request_type(signaling::signaling_message_type::CONNECT_REQUEST);
  json::Value empty(json::Object{});
  Result<void> requested =
      co_await signaling::send_message(*client, std::move(request_type), peer_id, std::move(empty));
  if (requested.has_error())
    co_return requested.error();

  logger.info("Waiting for offer from {}", peer_id);
  std::string offer_type(signaling::signaling_message_type::OFFER);
  std::string no_sdp("No SDP in offer");
  std::string timeout_text("Timeout waiting for offer");
  Result<std::string> sdp =
      co_await wait_sdp_from(*cancel, *client, std::move(offer_type), peer_id, std::move(no_sdp),
                             options.offer_timeout, std::move(timeout_text));
  if (sdp.has_error())
    co_return sdp.error();

  logger.info("Received offer, creating answer");
  std::stop_token answer_stop = cancel->token();
  Result<webrtc_peer::AnsweringPeer> answering = co_await webrtc_peer::create_answerer_peer(
      manager.config.ice_servers, *sdp, options.peer, std::move(answer_stop));
  if (cancel->fired())
    co_return cancelled_error();
  if (answering.has_error())
    co_return answering.error();

  std::string answer_type(signaling::signaling_message_type::ANSWER);
  Result<void> answered =
      co_await send_sdp(*client, std::move(answer_type), peer_id, std::move(answering->answer_sdp));
  if (answered.has_error())
    co_return answered.error();
  logger.info("Answer sent to {}", peer_id);

  // The sharing side can open the channel only after it has applied the answer, so the wait
  // starts now.
  std::stop_token channel_stop = cancel->token();
  Result<webrtc_peer::WebRtcPeer> channel = co_await webrtc_peer::wait_data_channel(
      std::move(answering->peer_connection), std::move(answering->data_channel_rx),
      options.data_channel_timeout, std::move(channel_stop));
  if (cancel->fired())
    co_return cancelled_error();
  if (channel.has_error())
    co_return channel.error();
  webrtc_peer::WebRtcPeer peer = std::move(*channel);

  // Attached before the password goes out, so the verdict and the first frames find it.
  auth_gate::AttachedHandler handler = auth_gate::attach_message_handler(peer, nullptr, nullptr);
  Result<void> sent = webrtc_peer::send_auth_request(peer, password);
  if (sent.has_error())
    co_return sent.error();
  logger.info("Пароль отправлен, ждём ответа");

  Result<void> accepted = co_await wait_verdict(*cancel, handler.auth, options.auth_timeout);
  if (accepted.has_error())
    co_return accepted.error();
  logger.info("Доступ подтверждён");

  ActiveSession session{.peer = std::move(peer),
                        .sender_task = std::nullopt,
                        .pipeline_task = std::nullopt,
                        .video_rx = std::move(handler.frames),
                        .request_key_frame = std::move(handler.request_key_frame),
                        .role = SessionRole::viewing,
                        .peer_id = peer_id};
  co_await store_session(manager, std::move(session), options.liveness);
  logger.info("Connected to peer {}", peer_id);
  co_return Result<void>{};
}

}  // namespace remote_desktop_core::connection
