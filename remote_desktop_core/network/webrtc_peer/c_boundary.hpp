#pragma once

// GStreamer calls our callbacks from C frames: GLib's signal emission, webrtcbin's threads, pad
// probes and promises. An exception that unwound through them would skip their unlocking and
// their clean-up, or end the process where the C code has no unwind tables. So every callback
// is noexcept and runs whatever may throw (an allocation, a lock, a log line) through
// run_guarded, which catches it there.

#include <exception>

namespace remote_desktop_core::network::webrtc_peer {

namespace detail {
// Logs ERROR "webrtcbin's {callback} callback failed ({what}), {consequence}".
void report_callback_failure(const char* callback, const char* consequence,
                             const std::exception_ptr& failure) noexcept;
}  // namespace detail

// Runs `body`; when it throws, logs the failure and runs `end`, which ends what the callback
// serves (the channel or the link) and must not throw itself.
template <class Body, class End>
void run_guarded(const char* callback, const char* consequence, Body&& body, End&& end) noexcept {
  try {
    body();
    return;
  } catch (...) {
    detail::report_callback_failure(callback, consequence, std::current_exception());
  }
  end();
}

}  // namespace remote_desktop_core::network::webrtc_peer
