// Any text as the peer's offer or answer: our check refuses it with a reason, or passes it on
// to GStreamer's SDP parser, which then reads as many media sections as the text has m= lines,
// so that what we checked is what webrtcbin gets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gst/sdp/gstsdpmessage.h>

#include "remote_desktop_core/network/webrtc_peer/sdp_check.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace webrtc_peer = remote_desktop_core::network::webrtc_peer;

using fuzz::check;

namespace {

std::size_t media_lines(std::string_view sdp) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < sdp.size();) {
    if (sdp.substr(at, 2) == "m=")
      ++count;
    const std::size_t end = sdp.find('\n', at);
    at = end == std::string_view::npos ? sdp.size() : end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  const auto problem = webrtc_peer::sdp_problem(sdp);
  if (problem) {
    check(!problem->empty());
    return 0;
  }
  check(sdp.starts_with("v=0") && media_lines(sdp) >= 1);
  // As the peer wrapper hands it over.
  GstSDPMessage* message = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(sdp.c_str(), &message);
  check(parsed == GST_SDP_OK && message != nullptr);
  check(gst_sdp_message_medias_len(message) == media_lines(sdp));
  gst_sdp_message_free(message);
  return 0;
}
