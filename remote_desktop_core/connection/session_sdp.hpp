#pragma once

#include <optional>
#include <string>

#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"

namespace remote_desktop_core::connection {

// The payload of "offer" and "answer": {"sdp": text}.
json::Value sdp_payload(std::string sdp);

// The string member "sdp" of an object payload, whatever the string holds (even empty); nothing
// for an absent payload, one that is no object, or an "sdp" that is missing or no string.
std::optional<std::string> sdp_of(const network::signaling::SignalingMessage& message);

}  // namespace remote_desktop_core::connection
