#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_app/commands/connection/devices.hpp"

namespace remote_desktop_app::commands::testing {

namespace core = remote_desktop_core;

// A screen of a fixed size that gives black frames.
class FakeCapturer final : public core::capture::ScreenCapturer {
 public:
  FakeCapturer(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  core::error::Result<core::capture::Frame> capture_frame() override {
    core::capture::Frame frame;
    frame.width = width_;
    frame.height = height_;
    frame.stride = width_ * 4;
    frame.data.assign(std::size_t{frame.stride} * height_, 0);
    return frame;
  }
  std::uint32_t capturer_width() const override { return width_; }
  std::uint32_t capturer_height() const override { return height_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

// Remembers the size and bitrate it was made for; every frame encodes to one empty picture.
class FakeEncoder final : public core::encode::VideoEncoder {
 public:
  FakeEncoder(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t target_bitrate)
      : width(frame_width), height(frame_height), bitrate(target_bitrate) {}
  core::error::Result<std::vector<core::encode::EncodedFrame>> encode_frame(
      const core::capture::Frame& frame) override {
    return std::vector<core::encode::EncodedFrame>{{{}, frame.timestamp, false}};
  }
  const std::uint32_t width;
  const std::uint32_t height;
  const std::uint32_t bitrate;
};

class FakeInjector final : public core::input::InputInjector {
 public:
  core::error::Result<void> inject_event(const core::input::InputEvent&) const override {
    return {};
  }
  core::error::Result<std::string> get_clipboard_text() const override { return std::string(); }
  core::error::Result<void> set_clipboard_text(std::string_view) const override { return {}; }
};

// Devices whose factories count their calls and fail while a failure text is set. Shared by
// the factories, so it outlives the Devices made from it.
struct FakeDeviceShop {
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::optional<std::string> capturer_fails, encoder_fails, injector_fails;
  // The capturer factory succeeds without handing over an object.
  bool capturer_null = false;
  std::atomic<int> capturers{0}, encoders{0}, injectors{0};
};

inline connection::Devices fake_devices(std::shared_ptr<FakeDeviceShop> shop) {
  connection::Devices devices = connection::platform_devices();
  devices.capturer =
      [shop]() -> core::error::Result<std::unique_ptr<core::capture::ScreenCapturer>> {
    ++shop->capturers;
    if (shop->capturer_fails)
      return core::error::CoreError::capture(*shop->capturer_fails);
    if (shop->capturer_null)
      return std::unique_ptr<core::capture::ScreenCapturer>();
    return std::make_unique<FakeCapturer>(shop->width, shop->height);
  };
  devices.encoder = [shop](std::uint32_t width, std::uint32_t height, std::uint32_t bitrate)
      -> core::error::Result<std::unique_ptr<core::encode::VideoEncoder>> {
    ++shop->encoders;
    if (shop->encoder_fails)
      return core::error::CoreError::encoding(*shop->encoder_fails);
    return std::make_unique<FakeEncoder>(width, height, bitrate);
  };
  devices.injector = [shop]() -> core::error::Result<std::unique_ptr<core::input::InputInjector>> {
    ++shop->injectors;
    if (shop->injector_fails)
      return core::error::CoreError::input(*shop->injector_fails);
    return std::make_unique<FakeInjector>();
  };
  return devices;
}

}  // namespace remote_desktop_app::commands::testing
