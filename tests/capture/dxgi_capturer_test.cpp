// The DXGI capturer's opening and the HRESULT texts on Windows (under Wine in CI). Wine creates
// the Direct3D device, the adapter and its output, but has no desktop duplication: opening ends
// at DuplicateOutput with E_NOTIMPL, which shows every step before it succeeded.
#include <windows.h>

#include <gtest/gtest.h>

#include "remote_desktop_core/capture/capturer_factory.hpp"
#include "remote_desktop_core/capture/dxgi_capturer.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/platform/win32_error_text.hpp"

namespace remote_desktop_core::capture {
namespace {

using platform::hresult_text;
using platform::last_error_text;
using platform::to_utf16;
using platform::to_utf8;

TEST(DxgiCapturerTest, FactoryLogsTheMethodBeforeOpeningThenReportsTheOpeningError) {
  log::CaptureSink sink;
  auto capturer = create_screen_capturer();
  EXPECT_EQ(
      sink.lines(),
      (std::vector<log::CapturedLine>{{log::Level::info, "remote_desktop_core::capture::factory",
                                       "Windows — захват через DXGI Desktop Duplication"}}));
  ASSERT_TRUE(capturer.has_error());
  EXPECT_EQ(capturer.error().kind(), error::ErrorKind::Capture);
  EXPECT_EQ(capturer.error().text(),
            "Capture error: DuplicateOutput: Not implemented. (0x80004001)");

  auto direct = open_desktop_duplication();
  ASSERT_TRUE(direct.has_error());
  EXPECT_EQ(direct.error(), capturer.error());
}

TEST(Win32ErrorTextTest, MessageThenCodeOrTheCodeAlone) {
  struct Case {
    HRESULT code;
    const char* expected;
  };
  const Case cases[] = {
      {E_NOTIMPL, "Not implemented. (0x80004001)"},
      {static_cast<HRESULT>(0x2000ABCD), "0x2000ABCD"},  // a customer code: no system message
  };
  for (const auto& c : cases)
    EXPECT_EQ(hresult_text(c.code), c.expected);
  const std::string denied = last_error_text(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied.ends_with(" (0x80070005)")) << denied;
  EXPECT_GT(denied.size(), std::string_view(" (0x80070005)").size()) << denied;
}

TEST(Win32ErrorTextTest, Utf8AndUtf16RoundTrip) {
  const std::string text = "Привет \xF0\x9F\x98\x80 é";
  const std::wstring wide = to_utf16(text);
  EXPECT_EQ(wide, L"Привет \U0001F600 é");
  EXPECT_EQ(to_utf8(wide), text);
  EXPECT_EQ(to_utf16(""), L"");
  EXPECT_EQ(to_utf8(L""), "");
}

}  // namespace
}  // namespace remote_desktop_core::capture
