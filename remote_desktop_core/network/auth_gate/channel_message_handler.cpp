#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "remote_desktop_core/decode/key_frame_wait.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/auth_gate/key_frame_requester.hpp"
#include "remote_desktop_core/network/auth_gate/queued_frame_bytes.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/frame_reassembler.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

// The injector behind a plain mutex: an injection is a short synchronous call, and the release
// must be able to wait for one in progress from a caller that cannot suspend.
// Shared, so that a clipboard text being set on the blocking pool keeps it alive past a release.
struct Injector {
  std::mutex mutex;
  // Under mutex; emptied by the release.
  std::shared_ptr<input::InputInjector> injector;

  // The injector, unless the session has ended; for the clipboard writer, which must not hold
  // the mutex while it waits for the clipboard.
  std::shared_ptr<input::InputInjector> share() {
    std::lock_guard lock(mutex);
    return injector;
  }

  void release() {
    std::shared_ptr<input::InputInjector> released;
    {
      std::lock_guard lock(mutex);
      released = std::move(injector);
    }
    // Destroying it lets go of what it holds down.
  }
};

// Shared by the installed handler and every message task it starts; lives as long as the
// longer of them.
struct ChannelHandlerContext {
  runtime::Sender<encode::EncodedFrame> frame_tx;
  AuthStateSender auth_tx;
  // Whether the peer's frames and input are used. Set once, before Authorized is recorded, by
  // the task that sent the acceptance; the channel's later messages are handled after it.
  std::atomic<bool> authorized;
  ReplySink reply;
  std::shared_ptr<Injector> injector;
  std::shared_ptr<AuthGate> gate;
  encode::KeyFrameTrigger key_frames;
  // Viewing side only. The rest is touched by the message tasks alone, one at a time.
  std::shared_ptr<KeyFrameRequester> requester;
  network::FrameReassembler reassembler;
  QueuedFrameBytes queued_bytes;
  // A picture was lost: frames up to the next key frame would not decode.
  decode::KeyFrameWait key_frame_wait;
  // The sharing side's clipboard texts not yet set, in arrival order: setting one may wait
  // seconds for the clipboard, so a writer task sets them one after another on the blocking
  // pool, without the injector's mutex, and the input that follows is not held up. The
  // injector's calls are thread-safe.
  std::mutex clipboard_mutex;
  std::deque<input::InputEvent> clipboard_sets;
  bool clipboard_writer = false;
};

// Asks only while the queue has room for the answer, a frame of any size: a key frame sent into
// a full queue would be lost as well.
void ask_for_key_frame(ChannelHandlerContext& context) {
  if (!context.frame_tx.full() &&
      context.queued_bytes.fits(network::MAX_FRAME_SIZE, context.frame_tx.size()))
    context.requester->ask();
}

void picture_lost(ChannelHandlerContext& context) {
  if (!context.requester)
    return;  // the sharing side reads no video
  context.key_frame_wait.picture_lost();
  ask_for_key_frame(context);
}

void on_video_frame(ChannelHandlerContext& context, encode::EncodedFrame frame) {
  if (!context.authorized.load()) {
    logger.warn("Кадр до авторизации — отброшен");
    return;
  }
  if (context.requester && context.key_frame_wait.skip(frame.keyframe, frame.timestamp)) {
    ask_for_key_frame(context);  // the first time the queue has room, or once overdue
    return;
  }
  const bool keyframe = frame.keyframe;
  const std::size_t size = frame.data.size();
  if (!context.queued_bytes.fits(size, context.frame_tx.size()) ||
      context.frame_tx.try_send(std::move(frame)) != runtime::TrySend::ok) {
    logger.warn("Видеоочередь переполнена, кадр отброшен");
    if (keyframe && context.requester) {
      // The answer is lost too: the next request need not wait for the retry time.
      context.requester->key_frame_arrived();
    }
    picture_lost(context);
    return;
  }
  context.queued_bytes.add(size);
  if (keyframe && context.requester) {
    context.requester->key_frame_arrived();
  }
}

void on_frame_piece(ChannelHandlerContext& context, DataChannelMessage::VideoFramePiece piece) {
  if (!context.authorized.load()) {
    logger.warn("Кадр до авторизации — отброшен");
    return;
  }
  network::FrameReassembler::Step step = context.reassembler.add(std::move(piece));
  if (step.lost) {
    logger.warn("Кадр из частей неполон — отброшен");
    picture_lost(context);
  }
  if (step.frame) {
    on_video_frame(context, std::move(*step.frame));
  }
}

void on_key_frame_request(ChannelHandlerContext& context) {
  if (!context.gate) {
    logger.warn("Запрос ключевого кадра пришёл управляющей стороне — игнорируем");
    return;
  }
  if (!context.authorized.load()) {
    logger.warn("Запрос ключевого кадра до авторизации — отброшен");
    return;
  }
  logger.debug("Собеседник запросил ключевой кадр");
  context.key_frames.request();
}

void log_failed_input(const error::Result<void>& injected) {
  if (injected.has_error()) {
    logger.warn("Не удалось применить событие ввода: {}", injected.error());
  }
}

asio::awaitable<void> write_clipboard(std::shared_ptr<ChannelHandlerContext> context) {
  for (;;) {
    std::optional<input::InputEvent> next;
    {
      std::lock_guard lock(context->clipboard_mutex);
      if (!context->clipboard_sets.empty()) {
        next = std::move(context->clipboard_sets.front());
        context->clipboard_sets.pop_front();
      } else {
        context->clipboard_writer = false;
      }
    }
    if (!next) {
      co_return;
    }
    std::shared_ptr<input::InputInjector> injector = context->injector->share();
    if (!injector) {
      continue;  // the session has ended; the queue empties without setting anything
    }
    auto set = [injector = std::move(injector), event = std::move(*next)] {
      return injector->inject_event(event);
    };
    const error::Result<void> injected = co_await runtime::spawn_blocking(std::move(set));
    log_failed_input(injected);
  }
}

// Queues a clipboard text and starts the writer when none runs.
asio::awaitable<void> on_clipboard_set(std::shared_ptr<ChannelHandlerContext> context,
                                       const input::InputEvent& event) {
  bool start = false;
  {
    std::lock_guard lock(context->clipboard_mutex);
    context->clipboard_sets.push_back(event);
    start = !std::exchange(context->clipboard_writer, true);
  }
  if (start) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Ends by itself once the queue is empty; nobody needs its handle.
    runtime::spawn(executor, write_clipboard(std::move(context)), "clipboard");
  }
}

asio::awaitable<void> on_input(std::shared_ptr<ChannelHandlerContext> context,
                               const input::InputEvent& event) {
  if (!context->authorized.load()) {
    logger.warn("Событие ввода до авторизации — отброшено");
    co_return;
  }
  if (!context->injector) {
    co_return;
  }
  if (std::holds_alternative<input::ClipboardSet>(event)) {
    co_await on_clipboard_set(std::move(context), event);
    co_return;
  }
  error::Result<void> injected;
  {
    std::lock_guard lock(context->injector->mutex);
    if (!context->injector->injector)
      co_return;  // the session has ended
    injected = context->injector->injector->inject_event(event);
  }
  log_failed_input(injected);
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
    // The sender never interleaves a whole frame with the pieces of another.
    if (context->reassembler.interrupt()) {
      logger.warn("Кадр из частей неполон — отброшен");
      picture_lost(*context);
    }
    on_video_frame(*context, std::move(frame->frame));
  } else if (auto* piece = std::get_if<DataChannelMessage::VideoFramePiece>(&message->value)) {
    on_frame_piece(*context, std::move(*piece));
  } else if (std::holds_alternative<DataChannelMessage::KeyFrameRequest>(message->value)) {
    on_key_frame_request(*context);
  } else if (auto* event = std::get_if<DataChannelMessage::Input>(&message->value)) {
    co_await on_input(context, event->event);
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
  std::shared_ptr<Injector> shared_injector = nullptr;
  if (injector) {
    shared_injector = std::make_shared<Injector>();
    shared_injector->injector = std::move(injector);
  }
  // Only the ended session calls it, so it may keep the injector's box alive.
  std::function<void()> release_input = [shared_injector] {
    if (shared_injector)
      shared_injector->release();
  };
  // Only the viewing side asks for key frames.
  std::shared_ptr<KeyFrameRequester> requester =
      gate ? nullptr : std::make_shared<KeyFrameRequester>(reply);
  auto context = std::make_shared<ChannelHandlerContext>(
      std::move(frame_tx), std::move(auth_tx), authorized_from_start, std::move(reply),
      std::move(shared_injector), std::move(gate), encode::KeyFrameTrigger{}, requester);
  webrtc_peer::MessageHandler on_message = [context](std::vector<std::uint8_t> bytes) {
    return handle_channel_message(context, std::move(bytes));
  };
  // The decode task may hold this longer than the channel lives; it keeps nothing alive.
  std::function<void()> request_key_frame = [weak = std::weak_ptr(requester)] {
    if (const std::shared_ptr<KeyFrameRequester> alive = weak.lock())
      alive->ask();
  };
  return ChannelHandler{.on_message = std::move(on_message),
                        .frames = std::move(frame_rx),
                        .auth = std::move(auth_rx),
                        .key_frames = context->key_frames,
                        .request_key_frame = std::move(request_key_frame),
                        .release_input = std::move(release_input)};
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
  return AttachedHandler{.frames = std::move(handler.frames),
                         .auth = std::move(handler.auth),
                         .key_frames = std::move(handler.key_frames),
                         .request_key_frame = std::move(handler.request_key_frame),
                         .release_input = std::move(handler.release_input)};
}

}  // namespace remote_desktop_core::network::auth_gate
