#include "remote_desktop_app/commands/connection/devices.hpp"

#include <utility>

#include "remote_desktop_core/capture/capturer_factory.hpp"
#include "remote_desktop_core/decode/openh264_decoder.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"

namespace remote_desktop_app::commands::connection {

namespace {

// The created object as its interface.
template <class Interface, class Concrete>
core::error::Result<std::unique_ptr<Interface>> as_interface(
    core::error::Result<std::unique_ptr<Concrete>> created) {
  if (!created)
    return created.error();
  return std::unique_ptr<Interface>(std::move(*created));
}

}  // namespace

Devices platform_devices() {
  Devices devices;
  devices.capturer = [] { return core::capture::create_screen_capturer(); };
  devices.encoder = [](std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
    return as_interface<core::encode::VideoEncoder>(
        core::encode::create_h264_encoder(width, height, bitrate));
  };
  devices.injector = [] {
    return as_interface<core::input::InputInjector>(core::input::create_input_injector());
  };
  devices.decoder = [] {
    return as_interface<core::decode::VideoDecoder>(core::decode::create_h264_decoder());
  };
  return devices;
}

}  // namespace remote_desktop_app::commands::connection
