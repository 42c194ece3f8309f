#include "remote_desktop_core/connection/session_steps.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};

namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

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

namespace {

// Ends a stored session once its channel has closed, the way end_session would: the peer has
// closed its side or gone, and nothing else would stop capture and sending. The tasks stop at
// once; the slot is cleared as soon as the manager is free, unless the session has been ended
// or replaced by then.
asio::awaitable<void> end_when_closed(std::weak_ptr<runtime::AsyncMutex<ConnectionManager>> owner,
                                      std::weak_ptr<runtime::AsyncMutex<ActiveSession>> stored,
                                      asio::awaitable<void> closed) {
  co_await std::move(closed);
  SharedSession session = stored.lock();
  if (!session)
    co_return;
  {
    // The session's lock alone: a set-up may hold the manager for a long time.
    auto record = co_await session->lock();
    stop_session_tasks(*record);
  }
  SharedManager shared = owner.lock();
  if (!shared)
    co_return;
  auto manager = co_await shared->lock();
  if (manager->session != session)
    co_return;
  logger.info("Data channel closed, ending the session");
  co_await end_session(*manager);
}

}  // namespace

asio::awaitable<Result<void>> wait_verdict(runtime::Notify& cancel,
                                           network::auth_gate::AuthStateReceiver verdict,
                                           std::chrono::steady_clock::duration limit) {
  auto wait = [&verdict, limit](std::stop_token stop) {
    return network::auth_gate::auth_gate_wait(verdict, limit, std::move(stop));
  };
  co_return co_await run_cancellable(cancel, std::move(wait));
}

asio::awaitable<void> store_session(ConnectionManager& manager, ActiveSession session) {
  std::shared_ptr<webrtc_peer::DataChannel> channel = session.peer.data_channel;
  auto record = std::make_shared<runtime::AsyncMutex<ActiveSession>>(std::move(session));
  if (manager.session)
    co_await end_session(manager);
  manager.session = record;
  if (channel) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Runs on by itself until the channel closes; nothing needs its handle.
    runtime::spawn(executor,
                   end_when_closed(manager.shared, record, webrtc_peer::channel_closed(channel)),
                   "session end");
  }
}

}  // namespace remote_desktop_core::connection
