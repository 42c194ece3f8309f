#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/auth_gate/key_frame_requester.hpp"
#include "remote_desktop_core/network/auth_gate/sharing_side_handler.hpp"
#include "remote_desktop_core/network/auth_gate/viewing_side_handler.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

std::optional<DataChannelMessage> decode_or_log(const std::vector<std::uint8_t>& bytes) {
  std::optional<DataChannelMessage> message = decode_channel_message(bytes);
  if (!message) {
    logger.warn("Битое сообщение в канале, {} байт", bytes.size());
  }
  return message;
}

asio::awaitable<void> handle_sharing_message(std::shared_ptr<SharingSideHandler> side,
                                             std::vector<std::uint8_t> bytes) {
  std::optional<DataChannelMessage> message = decode_or_log(bytes);
  if (!message) {
    co_return;
  }
  co_await SharingSideHandler::handle(std::move(side), std::move(*message));
}

asio::awaitable<void> handle_viewing_message(std::shared_ptr<ViewingSideHandler> side,
                                             std::vector<std::uint8_t> bytes) {
  std::optional<DataChannelMessage> message = decode_or_log(bytes);
  if (message) {
    side->handle(std::move(*message));
  }
  co_return;
}

}  // namespace

// The gate decides the side, here and only here: from then on each side's handler runs its own
// code on its own state.
ChannelHandler make_channel_handler(ReplySink reply, std::unique_ptr<input::InputInjector> injector,
                                    std::shared_ptr<AuthGate> gate) {
  auto [frame_tx, frame_rx] = runtime::make_channel<encode::EncodedFrame>(FRAME_QUEUE_CAPACITY);
  auto [auth_tx, auth_rx] = runtime::make_watch(AuthState{AuthState::Pending{}});
  if (gate) {
    auto side = std::make_shared<SharingSideHandler>(std::move(frame_tx), std::move(auth_tx),
                                                     std::move(reply), std::move(injector),
                                                     std::move(gate));
    webrtc_peer::MessageHandler on_message = [side](std::vector<std::uint8_t> bytes) {
      return handle_sharing_message(side, std::move(bytes));
    };
    return ChannelHandler{
        .on_message = std::move(on_message),
        .frames = std::move(frame_rx),
        .auth = std::move(auth_rx),
        .key_frames = side->key_frames(),
        .request_key_frame = [] {},
        .release_input = side->input_release(),
    };
  }
  auto requester = std::make_shared<KeyFrameRequester>(std::move(reply));
  auto side =
      std::make_shared<ViewingSideHandler>(std::move(frame_tx), std::move(auth_tx), requester);
  webrtc_peer::MessageHandler on_message = [side](std::vector<std::uint8_t> bytes) {
    return handle_viewing_message(side, std::move(bytes));
  };
  // The decode task may hold this longer than the channel lives; it keeps nothing alive.
  std::function<void()> request_key_frame = [weak = std::weak_ptr(requester)] {
    if (const std::shared_ptr<KeyFrameRequester> alive = weak.lock())
      alive->ask();
  };
  return ChannelHandler{
      .on_message = std::move(on_message),
      .frames = std::move(frame_rx),
      .auth = std::move(auth_rx),
      .key_frames = encode::KeyFrameTrigger{},
      .request_key_frame = std::move(request_key_frame),
      .release_input = [] {},
  };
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
  return AttachedHandler{
      .frames = std::move(handler.frames),
      .auth = std::move(handler.auth),
      .key_frames = std::move(handler.key_frames),
      .request_key_frame = std::move(handler.request_key_frame),
      .release_input = std::move(handler.release_input),
  };
}

}  // namespace remote_desktop_core::network::auth_gate
