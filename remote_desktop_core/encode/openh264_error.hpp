#pragma once

#include <string>
#include <string_view>

namespace remote_desktop_core::encode {

// The text of a failure reported by OpenH264's encoder: the failing call's return value, the
// decoder's state flags (always 0 here) and a fixed note, "None" when there is none. The decoder
// writes the same form (decode::openh264_error_text).
std::string openh264_error_text(long native, long decoding_state = 0, std::string_view note = {});

}  // namespace remote_desktop_core::encode
