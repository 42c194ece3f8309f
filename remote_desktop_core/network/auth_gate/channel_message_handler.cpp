#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

using Injector = runtime::AsyncMutex<std::unique_ptr<input::InputInjector>>;

// Shared by the installed handler and every message task it starts; lives as long as the
// longer of them.
struct ChannelHandlerContext {
  runtime::Sender<encode::EncodedFrame> frame_tx;
  AuthStateSender auth_tx;
  // Whether the peer's frames and input are used. Set once, before Authorized is recorded, by
  // the task that sent the acceptance; the channel's later messages are handled after it.
  std::atomic<bool> authorized;
  ReplySink reply;
  std::unique_ptr<Injector> injector;
  std::shared_ptr<AuthGate> gate;
};

void on_video_frame(ChannelHandlerContext& context, encode::EncodedFrame frame) {
  if (!context.authorized.load()) {
    logger.warn("Кадр до авторизации — отброшен");
    return;
  }
  if (context.frame_tx.try_send(std::move(frame)) != runtime::TrySend::ok) {
    logger.warn("Видеоочередь переполнена, кадр отброшен");
  }
}

asio::awaitable<void> on_input(ChannelHandlerContext& context, const input::InputEvent& event) {
  if (!context.authorized.load()) {
    logger.warn("Событие ввода до авторизации — отброшено");
    co_return;
  }
  if (!context.injector) {
    co_return;
  }
  auto injector = co_await context.injector->lock();
  const error::Result<void> injected = (*injector)->inject_event(event);
  injector.release();
  if (injected.has_error()) {
    logger.warn("Не удалось применить событие ввода: {}", injected.error());
  }
}

asio::awaitable<void> on_auth_request(std::shared_ptr<ChannelHandlerContext> context,
                                      std::string password) {
  if (!context->gate) {
    logger.warn("Запрос пароля пришёл управляющей стороне — игнорируем");
    co_return;
  }
  const PasswordVerdict verdict = co_await check_password(context->gate, std::move(password));
  const std::vector<std::uint8_t> answer = encode_auth_result(verdict.ok, verdict.text);
  const error::Result<void> sent = context->reply(answer);
  if (sent.has_error()) {
    logger.warn("Не удалось отправить результат авторизации: {}", sent.error().detail());
  }
  // The verdict counts even when the peer did not get the answer.
  if (verdict.ok) {
    context->authorized.store(true);
    context->auth_tx.send(AuthState{AuthState::Authorized{}});
    co_return;
  }
  bool final_refusal = false;
  {
    auto attempts = co_await context->gate->attempts.lock();
    final_refusal = *attempts >= MAX_AUTH_ATTEMPTS;
  }
  // Below the limit the flow keeps waiting for a further attempt.
  if (final_refusal) {
    context->auth_tx.send(AuthState{AuthState::Rejected{verdict.text}});
  }
}

void on_auth_result(ChannelHandlerContext& context, DataChannelMessage::AuthResult result) {
  if (context.gate) {
    logger.warn("Результат авторизации пришёл управляемой стороне — игнорируем");
    return;
  }
  if (result.ok) {
    context.auth_tx.send(AuthState{AuthState::Authorized{}});
  } else {
    context.auth_tx.send(AuthState{AuthState::Rejected{std::move(result.text)}});
  }
}

asio::awaitable<void> handle_channel_message(std::shared_ptr<ChannelHandlerContext> context,
                                             std::vector<std::uint8_t> bytes) {
  std::optional<DataChannelMessage> message = decode_channel_message(bytes);
  if (!message) {
    logger.warn("Битое сообщение в канале, {} байт", bytes.size());
    co_return;
  }
  if (auto* frame = std::get_if<DataChannelMessage::VideoFrame>(&message->value)) {
    on_video_frame(*context, std::move(frame->frame));
  } else if (auto* event = std::get_if<DataChannelMessage::Input>(&message->value)) {
    co_await on_input(*context, event->event);
  } else if (auto* request = std::get_if<DataChannelMessage::AuthRequest>(&message->value)) {
    co_await on_auth_request(context, std::move(request->password));
  } else if (auto* result = std::get_if<DataChannelMessage::AuthResult>(&message->value)) {
    on_auth_result(*context, std::move(*result));
  }
}

}  // namespace

ChannelHandler make_channel_handler(ReplySink reply, std::unique_ptr<input::InputInjector> injector,
                                    std::shared_ptr<AuthGate> gate) {
  auto [frame_tx, frame_rx] = runtime::make_channel<encode::EncodedFrame>(FRAME_QUEUE_CAPACITY);
  auto [auth_tx, auth_rx] = runtime::make_watch(AuthState{AuthState::Pending{}});
  const bool authorized_from_start = gate == nullptr;
  std::unique_ptr<Injector> shared_injector =
      injector ? std::make_unique<Injector>(std::move(injector)) : nullptr;
  auto context = std::make_shared<ChannelHandlerContext>(
      std::move(frame_tx), std::move(auth_tx), authorized_from_start, std::move(reply),
      std::move(shared_injector), std::move(gate));
  webrtc_peer::MessageHandler on_message = [context](std::vector<std::uint8_t> bytes) {
    return handle_channel_message(context, std::move(bytes));
  };
  return ChannelHandler{std::move(on_message), std::move(frame_rx), std::move(auth_rx)};
}

AttachedHandler attach_message_handler(const webrtc_peer::WebRtcPeer& peer,
                                       std::unique_ptr<input::InputInjector> injector,
                                       std::shared_ptr<AuthGate> gate) {
  ReplySink reply = [channel = peer.data_channel](std::span<const std::uint8_t> bytes) {
    return webrtc_peer::send_binary(channel, bytes);
  };
  ChannelHandler handler =
      make_channel_handler(std::move(reply), std::move(injector), std::move(gate));
  // The delivery task ends by itself once the channel has closed; nobody needs its handle.
  webrtc_peer::set_message_handler(peer.data_channel, std::move(handler.on_message));
  return AttachedHandler{std::move(handler.frames), std::move(handler.auth)};
}

}  // namespace remote_desktop_core::network::auth_gate
