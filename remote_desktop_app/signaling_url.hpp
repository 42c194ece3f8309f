#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_app {

// No public signaling server is operated: the built-in URL names a host under a reserved test
// domain, and a real server is given through SIGNALING_URL.
inline constexpr std::string_view DEFAULT_SIGNALING_URL = "wss://signal.vantu.example/vantu/ws";

// SIGNALING_URL unchanged when it is set to valid UTF-8 (an empty value included), otherwise
// the built-in URL. Nothing is checked or logged.
std::string signaling_url_from_env();

// The one WARN line for a signaling URL that no connection could use, naming the variable, the
// value and what is wrong with it (the same words that a start's error gives); nothing for a
// usable one.
std::optional<std::string> signaling_url_warning(std::string_view url);

}  // namespace remote_desktop_app
