#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/capture/screen_capturer.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/input/input_injector.hpp"
#include "remote_desktop_core/network/ice_servers.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/notify.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/watch.hpp"

namespace remote_desktop_core::connection {

namespace asio = boost::asio;
using error::CoreError;
using error::Result;

inline constexpr std::uint32_t DEFAULT_FPS = 30;
inline constexpr std::uint32_t MIN_FPS = 10;
inline constexpr std::uint32_t MAX_FPS = 60;

// The settings that the session flows hand to peer creation. The URL is a second copy of the
// manager's, kept beside the ICE list; nothing reads it.
struct ConnectionConfig {
  std::string signaling_url;
  std::vector<network::IceServer> ice_servers;
};

// Replaces the ICE list as a whole. Only the go-online step calls it.
void set_ice_servers(ConnectionConfig& config, std::vector<network::IceServer> ice_servers);

// Which side of a session this installation plays.
enum class SessionRole : std::uint8_t { viewing, sharing };

// Why a stored session ended.
enum class SessionEnd : std::uint8_t {
  // end_session on this side: disconnect, a newer session, the program's exit.
  here,
  // The peer closed the channel or the connection.
  peer_closed,
  // Nothing was received from the peer for the silence limit, or ICE gave up.
  peer_lost,
  // The stack failed the connection.
  failed,
};

// The latest session the manager stored, running or ended, as the command layer tells the page.
// `id` counts the stored sessions from 1; 0 means that none has been stored yet.
struct SessionReport {
  std::uint64_t id = 0;
  SessionRole role = SessionRole::viewing;
  std::string peer_id;
  bool active = false;
  SessionEnd end = SessionEnd::here;
  // How the peer went, as the user is told it: in the user's language where the stack's terms
  // would not do, else in those; empty for an end here.
  std::string detail;
  friend bool operator==(const SessionReport&, const SessionReport&) = default;
};

// One established session. Lives behind its own asynchronous mutex in the manager's `session`
// slot; lock order is manager first, then the session. It has no tear-down of its own:
// releasing the last handle releases the peer handles, the task handles (leaving the tasks
// running) and the receiver, and nothing more. end_session is the tear-down.
struct ActiveSession {
  network::webrtc_peer::WebRtcPeer peer;
  // Sharing side: the frame sender and the stream pipeline.
  std::optional<runtime::Task> sender_task;
  std::optional<runtime::Task> pipeline_task;
  // Viewing side: the frame queue of the channel handler, until start_viewing takes it.
  std::optional<runtime::Receiver<encode::EncodedFrame>> video_rx;
  // Viewing side: asks the peer for a key frame; the decode task calls it on a lost picture.
  std::function<void()> request_key_frame;
  // Sharing side: lets go of every key and mouse button the peer's input holds down.
  std::function<void()> release_input = {};
  // Set by the flow that made it.
  SessionRole role = SessionRole::viewing;
  std::string peer_id = {};
  // Set by store_session. The first to end the session (end_session, or its peer's end) marks
  // it ended, stops its tasks and reports why.
  std::uint64_t id = 0;
  bool ended = false;
  // The tasks that the end aborted, until end_session has seen them finish: what they hold
  // (the capturer, the encoder, queued pictures) is gone only then.
  std::vector<runtime::Task> stopping = {};
  std::optional<runtime::WatchSender<SessionReport>> reports = std::nullopt;
};

using SharedSession = std::shared_ptr<runtime::AsyncMutex<ActiveSession>>;

// Everything a peer session needs from one command to the next. One per process, built at
// start-up and kept behind an asynchronous mutex; every user holds that lock for its whole
// operation (a session set-up through its waits for the peer, the go-online step through its
// 5 s wait). Only `cancel` is used without the lock. The fields are reached directly; the
// flows take the devices out of their slots.
struct ConnectionManager {
  std::string signaling_url;
  ConnectionConfig config;
  // Fired by the command layer through its own handle; ends the cancellable waits in progress.
  std::shared_ptr<runtime::Notify> cancel;
  // Set by each successful go-online step, never cleared.
  std::shared_ptr<network::signaling::SignalingClient> signaling;
  // Prepared for the next sharing session, which takes them out.
  std::unique_ptr<capture::ScreenCapturer> capturer;
  std::unique_ptr<encode::VideoEncoder> encoder;
  std::unique_ptr<input::InputInjector> injector;
  SharedSession session;
  // Frame rate of the next sharing session, always MIN_FPS..MAX_FPS.
  std::uint32_t fps = DEFAULT_FPS;
  // The mutex this manager lives in, once share_connection_manager has put it there: a stored
  // session whose peer has gone ends itself through it. Empty for a manager used without one.
  std::weak_ptr<runtime::AsyncMutex<ConnectionManager>> shared;
  // The latest stored session, running or ended; readable without the manager's lock by
  // whoever subscribed (the application state, before the manager went behind its mutex).
  runtime::WatchSender<SessionReport> session_reports = runtime::make_watch(SessionReport{}).first;
  std::uint64_t sessions_stored = 0;

  // Each releases the object in its slot before it stores the new one, so two devices never
  // hold the screen or the encoder's resources at once.
  void set_capturer(std::unique_ptr<capture::ScreenCapturer> value);
  void set_encoder(std::unique_ptr<encode::VideoEncoder> value);
  void set_injector(std::unique_ptr<input::InputInjector> value);
  // Stores `value` clamped to MIN_FPS..MAX_FPS.
  void set_frame_rate(std::uint32_t value);
};

// The manager for `signaling_url`, with the ICE list of ice_servers_from_env(), a fresh
// cancellation signal, empty slots and DEFAULT_FPS. Logs nothing.
ConnectionManager create_connection_manager(std::string signaling_url);

using SharedManager = std::shared_ptr<runtime::AsyncMutex<ConnectionManager>>;

// Puts the manager behind the asynchronous mutex that all its users lock, and tells it where.
SharedManager share_connection_manager(ConnectionManager manager);

// Marks the session ended, unless it is already: aborts its frame-sender and pipeline tasks, if it
// has them, releases the input its peer holds down, and reports the end with `why`. The caller
// holds the session's lock. False when the session had ended before.
bool mark_session_ended(ActiveSession& session, SessionEnd why, std::string detail = {});

// Ends the active session, if any: aborts its tasks, reports its end (as SessionEnd::here unless
// its peer's end was reported first), drops its frame receiver, closes its peer connection
// (waiting for the close, ignoring its outcome), waits until the aborted tasks have finished,
// gives the freed heap back and logs "Session disconnected". With an empty slot it does
// nothing. The caller holds the manager's lock. Never fails.
asio::awaitable<void> end_session(ConnectionManager& manager);

// Sends one event to the peer of the active session as an Input message. Errors: Connection
// "Нет активной сессии"; Network "Failed to send input: {}" with the stack's text. The caller
// holds the manager's lock.
asio::awaitable<Result<void>> send_input_event(ConnectionManager& manager,
                                               const input::InputEvent& event);

// A request that waited longer than this (the listening task was busy with another session)
// finds its sender gone or given up: the viewer waits for the offer for a limited time too.
inline constexpr std::chrono::seconds CONNECT_REQUEST_MAX_AGE{5};

// Which connect-requests are still answered: none that the signaling reader received before
// `listening_since` (listening was off then) or more than `max_age` before it is taken.
struct ConnectRequestAge {
  std::chrono::steady_clock::time_point listening_since{};
  std::chrono::steady_clock::duration max_age = CONNECT_REQUEST_MAX_AGE;
};

// Waits for the next "connect-request" from any sender on `client` and returns its "from"
// exactly as received. A request that `age` rules out is dropped with the INFO
// "Запрос на подключение от {} ждал {} мс — пропускаем" and the wait goes on; one not read by
// the signaling reader (no reception time) always counts. Errors: the wait's own, unchanged;
// Connection "connect-request без отправителя" for a request without sender. Needs no manager
// lock.
asio::awaitable<Result<std::string>> wait_connect_request(
    std::shared_ptr<network::signaling::SignalingClient> client, ConnectRequestAge age = {});

// The Connection error of a cancelled wait, "Подключение отменено".
CoreError cancelled_error();

namespace detail {
template <class R>
struct CancellableResult;
template <class T>
struct CancellableResult<Result<T>> {
  using type = Result<T>;
  static constexpr bool reports_stop = false;
};
template <class T>
struct CancellableResult<std::optional<Result<T>>> {
  using type = Result<T>;
  static constexpr bool reports_stop = true;
};
template <class F>
using CancellableOf =
    CancellableResult<typename std::invoke_result_t<F&, std::stop_token>::value_type>;
}  // namespace detail

// The cancellation of one set-up: the manager's signal made the stop token that the set-up's
// waits take, as every other reason to give up a wait is (runtime/wait_status.hpp). From its
// creation on, a fire of the manager's signal is kept:
// it ends the wait for the peer under way at that moment, or the next one the set-up begins. So a
// cancel is not lost while the set-up gathers candidates, waits for the data channel or for the
// manager's lock. The commands that start a set-up create one before they lock the manager.
// Thread-safe to query; movable.
class SetupCancel {
 public:
  explicit SetupCancel(runtime::Notify& signal);

  bool fired() const { return stop_->stop_requested(); }
  // Stopped by the first fire.
  std::stop_token token() const { return stop_->get_token(); }

 private:
  std::shared_ptr<std::stop_source> stop_;
  runtime::Notify::Subscription subscription_;
};

// Runs the wait that `wait(stop)` starts until it completes or `cancel` fires, whichever comes
// first; a fire before `cancel` was created is not seen, one after it and before this call ends
// the wait at once without starting it. The fire reaches the wait through `stop`, so the wait
// must check the token before it takes anything (the typed signaling waits and the runtime's
// receives do): a fire that has reached the registration wins even when the awaited message is
// already there, and that message stays queued.
//
// `wait` returns either asio::awaitable<std::optional<Result<T>>>, where nullopt means it was
// stopped and took nothing, or asio::awaitable<Result<T>>, where an error after a stop counts
// as the stop. A value is returned unchanged even when the fire came just after the wait had
// taken it, so nothing taken is ever lost. Cancelled: Connection "Подключение отменено". No time
// limit of its own. Abortable.
template <class F>
asio::awaitable<typename detail::CancellableOf<F>::type> run_cancellable(SetupCancel& cancel,
                                                                         F wait) {
  if (cancel.fired())
    co_return cancelled_error();
  // Named first (runtime/coroutines.md).
  std::stop_token token = cancel.token();
  auto result = co_await wait(std::move(token));
  if constexpr (detail::CancellableOf<F>::reports_stop) {
    if (!result)
      co_return cancelled_error();
    co_return std::move(*result);
  } else {
    if (result.has_error() && cancel.fired())
      co_return cancelled_error();
    co_return result;
  }
}

// The same for a wait of its own: only a fire during the wait counts. The registration is
// withdrawn when it ends, also as the coroutine unwinds.
template <class F>
asio::awaitable<typename detail::CancellableOf<F>::type> run_cancellable(runtime::Notify& cancel,
                                                                         F wait) {
  SetupCancel scope(cancel);
  co_return co_await run_cancellable(scope, std::move(wait));
}

}  // namespace remote_desktop_core::connection
