#include "remote_desktop_core/decode/openh264_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "remote_desktop_core/encode/openh264_error.hpp"

namespace remote_desktop_core::decode {
namespace {

// The decoder writes its own copy of the codec error text: it must stay the encoder's form.
TEST(OpenH264ErrorTextTest, DecoderWritesTheEncodersForm) {
  struct Case {
    long native;
    long decoding_state;
    std::string_view note;
    std::string_view text;
  };
  const Case cases[] = {
      {-1, 0, {}, "OpenH264 encountered an error. Native:-1. Decoding State:0. User Message:None"},
      {4, 4, {}, "OpenH264 encountered an error. Native:4. Decoding State:4. User Message:None"},
      {0, 0, "flush failed",
       "OpenH264 encountered an error. Native:0. Decoding State:0. User Message:flush failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openh264_error_text(c.native, c.decoding_state, c.note), c.text) << c.text;
    EXPECT_EQ(openh264_error_text(c.native, c.decoding_state, c.note),
              encode::openh264_error_text(c.native, c.decoding_state, c.note))
        << c.text;
  }
}

}  // namespace
}  // namespace remote_desktop_core::decode
