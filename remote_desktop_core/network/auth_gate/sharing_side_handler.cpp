#include "remote_desktop_core/network/auth_gate/sharing_side_handler.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

void log_failed_input(const error::Result<void>& injected) {
  if (injected.has_error()) {
    logger.warn("Не удалось применить событие ввода: {}", injected.error());
  }
}

}  // namespace

// The injector behind a plain mutex: an injection is a short synchronous call, and the release
// must be able to wait for one in progress from a caller that cannot suspend.
// Shared, so that a clipboard text being set on the blocking pool keeps it alive past a release.
struct SharingSideHandler::Injector {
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

SharingSideHandler::SharingSideHandler(runtime::Sender<encode::EncodedFrame> frames,
                                       AuthStateSender auth, ReplySink reply,
                                       std::unique_ptr<input::InputInjector> injector,
                                       std::shared_ptr<AuthGate> gate)
    : intake_(std::move(frames)),
      auth_(std::move(auth)),
      reply_(std::move(reply)),
      gate_(std::move(gate)) {
  if (injector) {
    injector_ = std::make_shared<Injector>();
    injector_->injector = std::move(injector);
  }
}

std::function<void()> SharingSideHandler::input_release() const {
  return [injector = injector_] {
    if (injector)
      injector->release();
  };
}

asio::awaitable<void> SharingSideHandler::handle(std::shared_ptr<SharingSideHandler> self,
                                                 DataChannelMessage message) {
  if (auto* frame = std::get_if<DataChannelMessage::VideoFrame>(&message.value)) {
    if (!self->authorized_.load()) {
      logger.warn("Кадр до авторизации — отброшен");
      co_return;
    }
    self->on_video(self->intake_.join(std::move(*frame)));
  } else if (auto* piece = std::get_if<DataChannelMessage::VideoFramePiece>(&message.value)) {
    if (!self->authorized_.load()) {
      logger.warn("Кадр до авторизации — отброшен");
      co_return;
    }
    self->on_video(self->intake_.join(std::move(*piece)));
  } else if (std::holds_alternative<DataChannelMessage::KeyFrameRequest>(message.value)) {
    self->on_key_frame_request();
  } else if (auto* event = std::get_if<DataChannelMessage::Input>(&message.value)) {
    co_await on_input(self, event->event);
  } else if (auto* request = std::get_if<DataChannelMessage::AuthRequest>(&message.value)) {
    co_await on_auth_request(self, std::move(request->password));
  } else if (std::holds_alternative<DataChannelMessage::AuthResult>(message.value)) {
    logger.warn("Результат авторизации пришёл управляемой стороне — игнорируем");
  }
}

void SharingSideHandler::on_video(FrameReassembler::Step step) {
  // A lost picture asks for nothing here: this side reads no video.
  if (step.frame) {
    intake_.offer(std::move(*step.frame));
  }
}

void SharingSideHandler::on_key_frame_request() {
  if (!authorized_.load()) {
    logger.warn("Запрос ключевого кадра до авторизации — отброшен");
    return;
  }
  logger.debug("Собеседник запросил ключевой кадр");
  key_frames_.request();
}

asio::awaitable<void> SharingSideHandler::on_input(std::shared_ptr<SharingSideHandler> self,
                                                   const input::InputEvent& event) {
  if (!self->authorized_.load()) {
    logger.warn("Событие ввода до авторизации — отброшено");
    co_return;
  }
  if (!self->injector_) {
    co_return;
  }
  if (std::holds_alternative<input::ClipboardSet>(event)) {
    co_await on_clipboard_set(std::move(self), event);
    co_return;
  }
  error::Result<void> injected;
  {
    std::lock_guard lock(self->injector_->mutex);
    if (!self->injector_->injector)
      co_return;  // the session has ended
    injected = self->injector_->injector->inject_event(event);
  }
  log_failed_input(injected);
}

// Queues a clipboard text and starts the writer when none runs.
asio::awaitable<void> SharingSideHandler::on_clipboard_set(std::shared_ptr<SharingSideHandler> self,
                                                           const input::InputEvent& event) {
  bool start = false;
  {
    std::lock_guard lock(self->clipboard_mutex_);
    self->clipboard_sets_.push_back(event);
    start = !std::exchange(self->clipboard_writer_, true);
  }
  if (start) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Ends by itself once the queue is empty; nobody needs its handle.
    runtime::spawn(executor, write_clipboard(std::move(self)), "clipboard");
  }
}

asio::awaitable<void> SharingSideHandler::write_clipboard(
    std::shared_ptr<SharingSideHandler> self) {
  for (;;) {
    std::optional<input::InputEvent> next;
    {
      std::lock_guard lock(self->clipboard_mutex_);
      if (!self->clipboard_sets_.empty()) {
        next = std::move(self->clipboard_sets_.front());
        self->clipboard_sets_.pop_front();
      } else {
        self->clipboard_writer_ = false;
      }
    }
    if (!next) {
      co_return;
    }
    std::shared_ptr<input::InputInjector> injector = self->injector_->share();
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

asio::awaitable<void> SharingSideHandler::on_auth_request(std::shared_ptr<SharingSideHandler> self,
                                                          std::string password) {
  const PasswordVerdict verdict = co_await check_password(self->gate_, std::move(password));
  const std::vector<std::uint8_t> answer = encode_auth_result(verdict.ok, verdict.text);
  const error::Result<void> sent = self->reply_(answer);
  if (sent.has_error()) {
    logger.warn("Не удалось отправить результат авторизации: {}", sent.error().detail());
  }
  // The verdict counts even when the peer did not get the answer.
  if (verdict.ok) {
    self->authorized_.store(true);
    self->auth_.send(AuthState{AuthState::Authorized{}});
    co_return;
  }
  bool final_refusal = false;
  {
    auto attempts = co_await self->gate_->attempts.lock();
    final_refusal = *attempts >= MAX_AUTH_ATTEMPTS;
  }
  // Below the limit the flow keeps waiting for a further attempt.
  if (final_refusal) {
    self->auth_.send(AuthState{AuthState::Rejected{verdict.text}});
  }
}

}  // namespace remote_desktop_core::network::auth_gate
