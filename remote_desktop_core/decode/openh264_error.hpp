#pragma once

#include <string>
#include <string_view>

namespace remote_desktop_core::decode {

// The text of a failure reported by OpenH264's decoder: the failing call's return value, the
// decoder's state flags and a fixed note, "None" when there is none. The same form as the
// encoder's (encode::openh264_error_text), which this layer does not include.
std::string openh264_error_text(long native, long decoding_state = 0, std::string_view note = {});

}  // namespace remote_desktop_core::decode
