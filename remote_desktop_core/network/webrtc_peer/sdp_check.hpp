#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::network::webrtc_peer {

// Our own check of a session description before any of it reaches webrtcbin, whose parser
// accepts almost any text: the description starts with "v=0", every line is "<letter>=<value>"
// without a NUL byte or a carriage return other than the one before its line feed, the session
// part has its o=, s= and t= lines, and at least one m= section with a value follows. Returns
// what is wrong, or nothing for a description that passes.
std::optional<std::string> sdp_problem(std::string_view sdp);

}  // namespace remote_desktop_core::network::webrtc_peer
