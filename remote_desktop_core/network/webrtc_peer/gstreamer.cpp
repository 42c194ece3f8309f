#include "remote_desktop_core/network/webrtc_peer/gstreamer.hpp"

#include <mutex>

namespace remote_desktop_core::network::webrtc_peer {

namespace {

void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GST_DEBUG is how a developer asks for the stack's log; without it nothing of GStreamer's
    // own, nor libnice's warnings (an unresolvable STUN host, for one), reaches standard error,
    // whatever threshold the distribution built in.
    const bool asked = g_getenv("GST_DEBUG") != nullptr;
    gst_init(nullptr, nullptr);
    if (!asked) {
      gst_debug_set_default_threshold(GST_LEVEL_NONE);
      gst_debug_set_active(FALSE);
      g_log_set_handler("libnice",
                        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                    G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                        drop_log_message, nullptr);
    }
  });
}

std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace remote_desktop_core::network::webrtc_peer
