#include "remote_desktop_core/connection/viewing_session.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "remote_desktop_core/connection/session_sdp.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};

namespace auth_gate = network::auth_gate;
namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

}  // namespace

asio::awaitable<Result<void>> run_viewing_session(ConnectionManager& manager, std::string peer_id,
                                                  std::string password, ViewingOptions options) {
  std::shared_ptr<runtime::Notify> cancel = manager.cancel;
  std::shared_ptr<signaling::SignalingClient> client = manager.signaling;
  if (!client)
    co_return CoreError::connection("Not connected to signaling");

  std::string request_type(signaling::signaling_message_type::kConnectRequest);
  json::Value empty(json::Object{});
  Result<void> requested =
      co_await signaling::send_message(*client, std::move(request_type), peer_id, std::move(empty));
  if (requested.has_error())
    co_return requested.error();

  logger.info("Waiting for offer from {}", peer_id);
  auto wait_offer = [&client, &peer_id](std::stop_token stop) {
    std::string expected(signaling::signaling_message_type::kOffer);
    return signaling::wait_for_message_from(*client, std::move(expected), peer_id, std::move(stop));
  };
  Result<signaling::SignalingMessage> offer =
      co_await run_cancellable(*cancel, std::move(wait_offer));
  if (offer.has_error())
    co_return offer.error();
  std::optional<std::string> sdp = sdp_of(*offer);
  if (!sdp)
    co_return CoreError::connection("No SDP in offer");

  logger.info("Received offer, creating answer");
  Result<webrtc_peer::AnsweringPeer> answering =
      co_await webrtc_peer::create_answerer_peer(manager.config.ice_servers, *sdp, options.peer);
  if (answering.has_error())
    co_return answering.error();

  json::Value payload = sdp_payload(std::move(answering->answer_sdp));
  std::string answer_type(signaling::signaling_message_type::kAnswer);
  Result<void> answered = co_await signaling::send_message(*client, std::move(answer_type), peer_id,
                                                           std::move(payload));
  if (answered.has_error())
    co_return answered.error();
  logger.info("Answer sent to {}", peer_id);

  // The sharing side can open the channel only after it has applied the answer, so the wait
  // starts now.
  Result<webrtc_peer::WebRtcPeer> channel = co_await webrtc_peer::wait_data_channel(
      std::move(answering->peer_connection), std::move(answering->data_channel_rx),
      options.data_channel_timeout);
  if (channel.has_error())
    co_return channel.error();
  webrtc_peer::WebRtcPeer peer = std::move(*channel);

  // Attached before the password goes out, so the verdict and the first frames find it.
  auth_gate::AttachedHandler handler = auth_gate::attach_message_handler(peer, nullptr, nullptr);
  Result<void> sent = webrtc_peer::send_auth_request(peer, password);
  if (sent.has_error())
    co_return sent.error();
  logger.info("Пароль отправлен, ждём ответа");

  auto wait_verdict = [&handler, &options](std::stop_token stop) {
    return auth_gate::auth_gate_wait(handler.auth, options.auth_timeout, std::move(stop));
  };
  Result<void> accepted = co_await run_cancellable(*cancel, std::move(wait_verdict));
  if (accepted.has_error())
    co_return accepted.error();
  logger.info("Доступ подтверждён");

  auto session = std::make_shared<runtime::AsyncMutex<ActiveSession>>(
      ActiveSession{std::move(peer), std::nullopt, std::nullopt, std::move(handler.frames)});
  if (manager.session)
    co_await end_session(manager);
  manager.session = std::move(session);
  logger.info("Connected to peer {}", peer_id);
  co_return Result<void>{};
}

}  // namespace remote_desktop_core::connection
