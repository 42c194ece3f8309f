#include "remote_desktop_core/connection/session_steps.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"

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

namespace {

asio::awaitable<signaling::StoppableResult> wait_from_within(
    signaling::SignalingClient& client, const std::string& type, const std::string& peer_id,
    std::chrono::steady_clock::duration limit, const std::string& timeout_text,
    std::stop_token stop) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline deadline(executor, limit);
  runtime::StopLink either(deadline.token(), stop);
  std::stop_token until = either.token();
  signaling::StoppableResult message =
      co_await signaling::wait_for_message_from(client, type, peer_id, std::move(until));
  if (!message && !stop.stop_requested())
    co_return Result<signaling::SignalingMessage>{CoreError::network(timeout_text)};
  co_return message;
}

}  // namespace

asio::awaitable<Result<std::string>> wait_sdp_from(
    SetupCancel& cancel, signaling::SignalingClient& client, std::string type, std::string peer_id,
    std::string no_sdp, std::chrono::steady_clock::duration limit, std::string timeout_text) {
  auto wait = [&client, &type, &peer_id, limit, &timeout_text](std::stop_token stop) {
    return wait_from_within(client, type, peer_id, limit, timeout_text, std::move(stop));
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

SessionEnd end_of(webrtc_peer::PeerGone::Kind kind) {
  switch (kind) {
    case webrtc_peer::PeerGone::Kind::closed:
      return SessionEnd::peer_closed;
    case webrtc_peer::PeerGone::Kind::lost:
      return SessionEnd::peer_lost;
    case webrtc_peer::PeerGone::Kind::failed:
      return SessionEnd::failed;
  }
  return SessionEnd::peer_lost;
}

// How the user is told the peer went: in the stack's terms, except where this side closed the
// channel for what the peer sent, which the channel says in the user's language.
std::string told_end(const ActiveSession& session, const webrtc_peer::PeerGone& gone) {
  if (gone.kind == webrtc_peer::PeerGone::Kind::failed && session.peer.data_channel) {
    if (std::optional<std::string> told =
            webrtc_peer::closed_here_for_user(session.peer.data_channel))
      return std::move(*told);
  }
  return gone.detail;
}

// Ends a stored session once its peer has gone, the way end_session would: nothing else would
// stop capture and sending. The tasks stop and the end is reported at once; the slot is cleared
// as soon as the manager is free, unless the session has been ended or replaced by then.
asio::awaitable<void> end_when_gone(std::weak_ptr<runtime::AsyncMutex<ConnectionManager>> owner,
                                    std::weak_ptr<runtime::AsyncMutex<ActiveSession>> stored,
                                    asio::awaitable<webrtc_peer::PeerGone> gone_wait) {
  webrtc_peer::PeerGone gone = co_await std::move(gone_wait);
  SharedSession session = stored.lock();
  if (!session)
    co_return;
  {
    // The session's lock alone: a set-up may hold the manager for a long time.
    auto record = co_await session->lock();
    if (!mark_session_ended(*record, end_of(gone.kind), told_end(*record, gone)))
      co_return;
  }
  if (gone.kind == webrtc_peer::PeerGone::Kind::closed)
    logger.info("{}, ending the session", gone.detail);
  else
    logger.warn("{}, ending the session", gone.detail);
  SharedManager shared = owner.lock();
  if (!shared)
    co_return;
  auto manager = co_await shared->lock();
  if (manager->session != session)
    co_return;
  co_await end_session(*manager);
}

}  // namespace

asio::awaitable<Result<void>> wait_verdict(SetupCancel& cancel,
                                           network::auth_gate::AuthStateReceiver verdict,
                                           std::chrono::steady_clock::duration limit) {
  auto wait = [&verdict, limit](std::stop_token stop) {
    return network::auth_gate::auth_gate_wait(verdict, limit, std::move(stop));
  };
  co_return co_await run_cancellable(cancel, std::move(wait));
}

namespace {

// Whether `gate` has refused a password of this session.
bool refused_one(const std::shared_ptr<network::auth_gate::AuthGate>& gate) {
  return gate && gate->refusals.load(std::memory_order_relaxed) > 0;
}

// Stops `ended` once the peer is gone; ends without a word when the watch is stopped.
asio::awaitable<void> stop_when_gone(asio::awaitable<std::optional<webrtc_peer::PeerGone>> gone,
                                     std::shared_ptr<std::stop_source> ended,
                                     std::shared_ptr<network::auth_gate::AuthGate> gate) {
  std::optional<webrtc_peer::PeerGone> gone_why = co_await std::move(gone);
  if (!gone_why)
    co_return;
  const webrtc_peer::PeerGone& why = *gone_why;
  const char* when = refused_one(gate) ? "after a wrong password" : "before the password";
  if (why.kind == webrtc_peer::PeerGone::Kind::closed)
    logger.info("{} {}, ending the wait", why.detail, when);
  else
    logger.warn("{} {}, ending the wait", why.detail, when);
  ended->request_stop();
}

// auth_gate_wait, ended by `gone` as by the handler's end.
asio::awaitable<std::optional<Result<void>>> verdict_until(
    network::auth_gate::AuthStateReceiver verdict, std::chrono::steady_clock::duration limit,
    std::shared_ptr<network::auth_gate::AuthGate> gate, std::stop_token gone,
    std::stop_token stop) {
  runtime::StopLink either(gone, stop);
  std::stop_token until = either.token();
  std::optional<Result<void>> got =
      co_await network::auth_gate::auth_gate_wait(std::move(verdict), limit, std::move(until));
  const CoreError closed = CoreError::auth("Соединение закрыто до авторизации");
  if (!got && !stop.stop_requested())
    got = Result<void>{closed};
  // Closed by the handler's end or seen gone here: either way after a refusal, that is the news.
  if (got && got->has_error() && got->error() == closed && refused_one(gate))
    co_return Result<void>{CoreError::auth(std::string(WRONG_PASSWORD_GONE))};
  co_return got;
}

}  // namespace

asio::awaitable<Result<void>> wait_verdict_from(
    SetupCancel& cancel, network::auth_gate::AuthStateReceiver verdict,
    std::chrono::steady_clock::duration limit, const webrtc_peer::WebRtcPeer& peer,
    std::chrono::steady_clock::duration first_message_limit,
    std::shared_ptr<network::auth_gate::AuthGate> gate) {
  auto ended = std::make_shared<std::stop_source>();
  // The watch ends with the wait, however the wait ends, unwinding included.
  struct StopAtExit {
    std::stop_source watch;
    ~StopAtExit() { watch.request_stop(); }
  } at_exit;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::spawn(executor,
                 stop_when_gone(webrtc_peer::gone_before_first_message(peer, first_message_limit,
                                                                       at_exit.watch.get_token()),
                                ended, gate),
                 "password wait");
  auto wait = [&verdict, limit, &gate, &ended](std::stop_token stop) {
    return verdict_until(verdict, limit, gate, ended->get_token(), std::move(stop));
  };
  co_return co_await run_cancellable(cancel, std::move(wait));
}

asio::awaitable<void> store_session(ConnectionManager& manager, ActiveSession session,
                                    network::webrtc_peer::LivenessRule liveness) {
  if (manager.session)
    co_await end_session(manager);
  session.id = ++manager.sessions_stored;
  session.reports = manager.session_reports;
  manager.session_reports.send(SessionReport{.id = session.id,
                                             .role = session.role,
                                             .peer_id = session.peer_id,
                                             .active = true,
                                             .end = SessionEnd::here,
                                             .detail = {}});
  const webrtc_peer::WebRtcPeer peer = session.peer;
  auto record = std::make_shared<runtime::AsyncMutex<ActiveSession>>(std::move(session));
  manager.session = record;
  if (peer.peer_connection && peer.data_channel) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Runs on by itself until the peer has gone; nothing needs its handle.
    runtime::spawn(executor,
                   end_when_gone(manager.shared, record, webrtc_peer::peer_gone(peer, liveness)),
                   "session end");
  }
}

}  // namespace remote_desktop_core::connection
