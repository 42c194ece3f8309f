#include "remote_desktop_core/connection/session_steps.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"

namespace remote_desktop_core::connection {
namespace {

namespace signaling = network::signaling;

std::optional<std::string> sdp_of(const signaling::SignalingMessage& message) {
  const json::Object* payload = message.payload ? message.payload->if_object() : nullptr;
  const json::Value* sdp = payload ? payload->find_last("sdp") : nullptr;
  const std::string* text = sdp ? sdp->if_string() : nullptr;
  if (text == nullptr)
    return std::nullopt;
  return *text;
}

}  // namespace

asio::awaitable<Result<void>> send_sdp(signaling::SignalingClient& client, std::string type,
                                       std::string peer_id, std::string sdp) {
  json::Object payload;
  payload.add("sdp", json::Value(std::move(sdp)));
  json::Value value(std::move(payload));
  co_return co_await signaling::send_message(client, std::move(type), std::move(peer_id),
                                             std::move(value));
}

asio::awaitable<Result<std::string>> wait_sdp_from(runtime::Notify& cancel,
                                                   signaling::SignalingClient& client,
                                                   std::string type, std::string peer_id,
                                                   std::string no_sdp) {
  auto wait = [&client, &type, &peer_id](std::stop_token stop) {
    return signaling::wait_for_message_from(client, type, peer_id, std::move(stop));
  };
  Result<signaling::SignalingMessage> message = co_await run_cancellable(cancel, std::move(wait));
  if (message.has_error())
    co_return message.error();
  std::optional<std::string> sdp = sdp_of(*message);
  if (!sdp)
    co_return CoreError::connection(std::move(no_sdp));
  co_return std::move(*sdp);
}

asio::awaitable<Result<void>> wait_verdict(runtime::Notify& cancel,
                                           network::auth_gate::AuthStateReceiver verdict,
                                           std::chrono::steady_clock::duration limit) {
  auto wait = [&verdict, limit](std::stop_token stop) {
    return network::auth_gate::auth_gate_wait(verdict, limit, std::move(stop));
  };
  co_return co_await run_cancellable(cancel, std::move(wait));
}

asio::awaitable<void> store_session(ConnectionManager& manager, ActiveSession session) {
  auto record = std::make_shared<runtime::AsyncMutex<ActiveSession>>(std::move(session));
  if (manager.session)
    co_await end_session(manager);
  manager.session = std::move(record);
}

}  // namespace remote_desktop_core::connection
