#pragma once

#include <string_view>

// What the window (ipc_bridge.cpp) and the page bridge in the web process
// (page_bridge_extension.cpp) say to each other. A call is the user message CALL with (ay name,
// ay argsJson); its reply is JSON (ay JSON text), BYTES (ay body) or REJECT (ay plain text).
namespace remote_desktop_app::shell::page_bridge {

inline constexpr char CALL[] = "invoke";
inline constexpr char JSON[] = "json";
inline constexpr char BYTES[] = "bytes";
inline constexpr char REJECT[] = "reject";

// `uri` is a page of `origin`: the origin followed by a path, not by more of a host name.
constexpr bool on_origin(std::string_view uri, std::string_view origin) {
  return !origin.empty() && uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/');
}

}  // namespace remote_desktop_app::shell::page_bridge
