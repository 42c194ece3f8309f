#include "remote_desktop_core/capture/capturer_factory.hpp"

#include "remote_desktop_core/capture/platform_capturer.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::capture {
namespace {
constexpr log::Target logger{"remote_desktop_core::capture::factory"};
}

error::Result<std::unique_ptr<ScreenCapturer>> create_screen_capturer() {
  logger.info("{}", platform_capture_method());
  return open_platform_capturer();
}

}  // namespace remote_desktop_core::capture
