#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "remote_desktop_core/capture/screen_capturer.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/input/input_injector.hpp"

namespace remote_desktop_app::commands::connection {

namespace core = remote_desktop_core;

// How the commands create the devices of a session: the platform's own by default, fakes in
// tests. Each is called on the runtime worker that runs the command, with the manager locked.
struct Devices {
  std::function<core::error::Result<std::unique_ptr<core::capture::ScreenCapturer>>()> capturer;
  // (width, height, target bitrate in bit/s)
  std::function<core::error::Result<std::unique_ptr<core::encode::VideoEncoder>>(
      std::uint32_t, std::uint32_t, std::uint32_t)>
      encoder;
  std::function<core::error::Result<std::unique_ptr<core::input::InputInjector>>()> injector;
  std::function<core::error::Result<std::unique_ptr<core::decode::VideoDecoder>>()> decoder;
};

// Screen capture, the OpenH264 encoder and decoder, and the platform's input injector.
Devices platform_devices();

}  // namespace remote_desktop_app::commands::connection
