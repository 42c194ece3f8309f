#include "remote_desktop_core/decode/openh264_error.hpp"

#include <fmt/format.h>

namespace remote_desktop_core::decode {

std::string openh264_error_text(long native, long decoding_state, std::string_view note) {
  return fmt::format("OpenH264 encountered an error. Native:{}. Decoding State:{}. User Message:{}",
                     native, decoding_state, note.empty() ? std::string_view{"None"} : note);
}

}  // namespace remote_desktop_core::decode
