#include "remote_desktop_core/connection/session_sdp.hpp"

#include <utility>

namespace remote_desktop_core::connection {

json::Value sdp_payload(std::string sdp) {
  json::Object payload;
  payload.add("sdp", json::Value(std::move(sdp)));
  return json::Value(std::move(payload));
}

std::optional<std::string> sdp_of(const network::signaling::SignalingMessage& message) {
  const json::Object* payload = message.payload ? message.payload->if_object() : nullptr;
  const json::Value* sdp = payload ? payload->find_last("sdp") : nullptr;
  const std::string* text = sdp ? sdp->if_string() : nullptr;
  if (text == nullptr)
    return std::nullopt;
  return *text;
}

}  // namespace remote_desktop_core::connection
