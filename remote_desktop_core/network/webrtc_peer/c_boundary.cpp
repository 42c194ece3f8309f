#include "remote_desktop_core/network/webrtc_peer/c_boundary.hpp"

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::network::webrtc_peer::detail {
namespace {
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};
}  // namespace

void report_callback_failure(const char* callback, const char* consequence,
                             const std::exception_ptr& failure) noexcept {
  try {
    const char* what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.error("webrtcbin's {} callback failed ({}), {}", callback, what, consequence);
  } catch (...) {
    // Not even the log line could be written; the callback's end still runs.
  }
}

}  // namespace remote_desktop_core::network::webrtc_peer::detail
