#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/identity.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/notify.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/watch.hpp"
#include "remote_desktop_core/stream/frame_view.hpp"

namespace remote_desktop_app::state {

namespace connection = remote_desktop_core::connection;
namespace runtime = remote_desktop_core::runtime;

inline constexpr std::uint32_t DEFAULT_QUALITY = 1;
inline constexpr std::uint32_t MAX_QUALITY = 2;

using SharedManager = std::shared_ptr<runtime::AsyncMutex<connection::ConnectionManager>>;

// The listening-mode task with what it was started on, so that a go_online that would start the
// same task again leaves this one running (it may be serving a request).
struct ListeningTask {
  runtime::Task task;
  // The task holds the client while it runs; this only names it.
  std::weak_ptr<remote_desktop_core::network::signaling::SignalingClient> client;
  std::string password_hash;
  std::uint32_t fps = 0;
};

// The application's state shared by every command; one per process, never dropped while the
// process runs. Commands reach the fields directly under these rules:
//   - `connection_manager` is always locked first; while holding it a command takes at most one
//     further lock at a time. No code waits for it while holding another lock of this state.
//   - every other use takes one lock at a time.
//   - `fps` and `quality` are plain atomic cells (relaxed), read and written without a lock.
//   - `cancel_signal` is the manager's own `cancel`, fired without any lock.
//   - `session_reports` is read without any lock.
struct AppState {
  SharedManager connection_manager;
  std::shared_ptr<runtime::Notify> cancel_signal;
  runtime::AsyncMutex<connection::Identity> identity;
  runtime::AsyncMutex<std::optional<remote_desktop_core::stream::FrameView>> frame_view;
  // The viewer's receive-and-decode task.
  runtime::AsyncMutex<std::optional<runtime::Task>> view_task;
  runtime::AsyncMutex<std::optional<ListeningTask>> listener_task;
  // The online status of the client that the latest successful go_online subscribed to.
  runtime::AsyncMutex<std::optional<runtime::WatchReceiver<bool>>> signaling_status;
  // The manager's report of its latest session, read without any lock.
  runtime::WatchReceiver<connection::SessionReport> session_reports;
  // Frames per second of the next sharing session, 10..60 once set_fps has run.
  std::atomic<std::uint32_t> fps{connection::DEFAULT_FPS};
  // JPEG quality level of next_frame, 0..2.
  std::atomic<std::uint32_t> quality{DEFAULT_QUALITY};

  AppState(connection::ConnectionManager manager, connection::Identity loaded);
};

}  // namespace remote_desktop_app::state
