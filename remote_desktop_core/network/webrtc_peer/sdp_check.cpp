#include "remote_desktop_core/network/webrtc_peer/sdp_check.hpp"

#include <fmt/format.h>

namespace remote_desktop_core::network::webrtc_peer {

std::optional<std::string> sdp_problem(std::string_view sdp) {
  if (sdp.empty()) {
    return "empty session description";
  }
  bool seen_origin = false;
  bool seen_name = false;
  bool seen_timing = false;
  bool seen_media = false;
  std::size_t number = 0;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    ++number;
    if (number == 1 && line != "v=0") {
      return "session description does not start with v=0";
    }
    if (line.empty() && sdp.empty()) {
      break;  // the final line break
    }
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
      return fmt::format("line {} is not of the form <type>=<value>", number);
    }
    // GStreamer's parser ends the text at a NUL byte and a line at a carriage return, so either
    // would hand webrtcbin other lines than the ones checked here.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      return fmt::format("line {} holds a NUL byte or a bare carriage return", number);
    }
    if (!seen_media) {
      seen_origin = seen_origin || line[0] == 'o';
      seen_name = seen_name || line[0] == 's';
      seen_timing = seen_timing || line[0] == 't';
    }
    if (line[0] == 'm') {
      // GStreamer drops an empty last line, and an m= section without media is none.
      if (line.size() == 2) {
        return fmt::format("line {} is a media line without its media", number);
      }
      if (!seen_origin || !seen_name || !seen_timing) {
        return fmt::format("session part lacks its {}= line", !seen_origin ? 'o'
                                                              : !seen_name ? 's'
                                                                           : 't');
      }
      seen_media = true;
    }
  }
  if (!seen_media) {
    return "no media section";
  }
  return std::nullopt;
}

}  // namespace remote_desktop_core::network::webrtc_peer
