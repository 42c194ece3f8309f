#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_app/commands/connection/devices.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/fake_injector.hpp"

namespace remote_desktop_app::commands::testing {

namespace core = remote_desktop_core;

// What the fake device factories hand out and remember: scripted capturers of a fixed size,
// scripted encoders, recording injectors. A factory fails while its failure text is set. Shared
// by the factories, so it outlives the Devices made from it.
struct FakeDeviceShop {
  struct EncoderOrder {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bitrate;
    friend bool operator==(const EncoderOrder&, const EncoderOrder&) = default;
  };

  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::optional<std::string> capturer_fails, encoder_fails, injector_fails;
  // The capturer factory succeeds without handing over an object.
  bool capturer_null = false;
  std::atomic<int> capturers{0}, encoders{0}, injectors{0};

  // Every encoder asked for, failed ones included.
  std::vector<EncoderOrder> encoder_orders() const {
    std::lock_guard lock(mutex);
    return orders;
  }

  mutable std::mutex mutex;
  std::vector<EncoderOrder> orders;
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
    return std::make_unique<core::test::ScriptedCapturer>(shop->width, shop->height);
  };
  devices.encoder = [shop](std::uint32_t width, std::uint32_t height, std::uint32_t bitrate)
      -> core::error::Result<std::unique_ptr<core::encode::VideoEncoder>> {
    ++shop->encoders;
    {
      std::lock_guard lock(shop->mutex);
      shop->orders.push_back({width, height, bitrate});
    }
    if (shop->encoder_fails)
      return core::error::CoreError::encoding(*shop->encoder_fails);
    return std::make_unique<core::test::ScriptedEncoder>();
  };
  devices.injector = [shop]() -> core::error::Result<std::unique_ptr<core::input::InputInjector>> {
    ++shop->injectors;
    if (shop->injector_fails)
      return core::error::CoreError::input(*shop->injector_fails);
    return std::make_unique<core::test::RecordingInjector>();
  };
  return devices;
}

}  // namespace remote_desktop_app::commands::testing
