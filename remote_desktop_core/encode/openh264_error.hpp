#pragma once

#include <string>
#include <string_view>

namespace remote_desktop_core::encode {

// The text of a failure reported by OpenH264, shared by the encoder and the decoder: the failing
// call's return value, the decoder's state flags (0 for the encoder) and a fixed note, "None"
// when there is none.
std::string openh264_error_text(long native, long decoding_state = 0, std::string_view note = {});

}  // namespace remote_desktop_core::encode
