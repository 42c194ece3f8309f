#include "remote_desktop_core/connection/connection_manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "remote_desktop_core/connection/heap_trim.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};

namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

// Releases what `slot` holds before it takes `value`: a plain assignment would store the new
// object first and destroy the old one afterwards.
template <class T>
void replace(std::unique_ptr<T>& slot, std::unique_ptr<T> value) {
  slot.reset();
  slot = std::move(value);
}

}  // namespace

void set_ice_servers(ConnectionConfig& config, std::vector<network::IceServer> ice_servers) {
  config.ice_servers = std::move(ice_servers);
}

void ConnectionManager::set_capturer(std::unique_ptr<capture::ScreenCapturer> value) {
  replace(capturer, std::move(value));
}

void ConnectionManager::set_encoder(std::unique_ptr<encode::VideoEncoder> value) {
  replace(encoder, std::move(value));
}

void ConnectionManager::set_injector(std::unique_ptr<input::InputInjector> value) {
  replace(injector, std::move(value));
}

void ConnectionManager::set_frame_rate(std::uint32_t value) {
  fps = std::clamp(value, MIN_FPS, MAX_FPS);
}

ConnectionManager create_connection_manager(std::string signaling_url) {
  ConnectionManager manager;
  manager.config.signaling_url = signaling_url;
  manager.signaling_url = std::move(signaling_url);
  manager.config.ice_servers = network::ice_servers_from_env();
  manager.cancel = std::make_shared<runtime::Notify>();
  return manager;
}

SharedManager share_connection_manager(ConnectionManager manager) {
  auto shared = std::make_shared<runtime::AsyncMutex<ConnectionManager>>(std::move(manager));
  // Nobody else can hold the lock yet.
  (*shared->try_lock())->shared = shared;
  return shared;
}

SetupCancel::SetupCancel(runtime::Notify& signal)
    : stop_(std::make_shared<std::stop_source>()),
      subscription_(signal.subscribe([stop = stop_] { stop->request_stop(); })) {}

CoreError cancelled_error() {
  return CoreError::connection("Подключение отменено");
}

bool mark_session_ended(ActiveSession& session, SessionEnd why, std::string detail) {
  if (session.ended)
    return false;
  session.ended = true;
  for (std::optional<runtime::Task>* slot : {&session.sender_task, &session.pipeline_task}) {
    if (auto task = std::exchange(*slot, std::nullopt)) {
      task->abort();
      session.stopping.push_back(std::move(*task));
    }
  }
  if (auto release = std::exchange(session.release_input, nullptr))
    release();
  if (session.reports) {
    session.reports->send(SessionReport{.id = session.id,
                                        .role = session.role,
                                        .peer_id = session.peer_id,
                                        .active = false,
                                        .end = why,
                                        .detail = std::move(detail)});
  }
  return true;
}

asio::awaitable<void> end_session(ConnectionManager& manager) {
  SharedSession session = std::exchange(manager.session, nullptr);
  if (!session)
    co_return;

  std::vector<runtime::Task> stopping;
  {
    auto record = co_await session->lock();
    mark_session_ended(*record, SessionEnd::here);
    // Closes the frame queue for the channel handler that feeds it.
    record->video_rx.reset();
    // Closing the connection ends its data channel too.
    if (record->peer.peer_connection)
      co_await webrtc_peer::close(record->peer.peer_connection);
    stopping = std::move(record->stopping);
  }
  // Off the session's lock, which sending input and the peer's end take meanwhile.
  for (const runtime::Task& task : stopping)
    co_await task.join();
  stopping.clear();
  session.reset();
  co_await runtime::spawn_blocking(return_free_heap);
  logger.info("Session disconnected");
}

asio::awaitable<Result<void>> send_input_event(ConnectionManager& manager,
                                               const input::InputEvent& event) {
  SharedSession session = manager.session;
  if (!session)
    co_return CoreError::connection("Нет активной сессии");

  auto record = co_await session->lock();
  const std::vector<std::uint8_t> message = network::encode_input_message(event);
  Result<void> sent = webrtc_peer::send_binary(record->peer.data_channel, message);
  if (sent.has_error()) {
    co_return CoreError::network(fmt::format("Failed to send input: {}", sent.error().detail()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> wait_connect_request(
    std::shared_ptr<signaling::SignalingClient> client, ConnectRequestAge age) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::string expected(signaling::signaling_message_type::CONNECT_REQUEST);
    Result<signaling::SignalingMessage> request =
        co_await signaling::wait_for_message(*client, std::move(expected));
    if (request.has_error())
      co_return request.error();
    if (!request->from)
      co_return CoreError::connection("connect-request без отправителя");
    const Clock::time_point received = request->received_at;
    const Clock::duration waited = Clock::now() - received;
    if (received != Clock::time_point{} &&
        (received < age.listening_since || waited > age.max_age)) {
      logger.info("Запрос на подключение от {} ждал {} мс — пропускаем", *request->from,
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
      continue;
    }
    co_return std::move(*request->from);
  }
}

}  // namespace remote_desktop_core::connection
