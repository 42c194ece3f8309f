#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "remote_desktop_core/capture/screen_capturer.hpp"

namespace remote_desktop_core::test {

// A capturer that plays a script: call i returns script[i] (a frame or an error), and every call
// after the script a frame whose timestamp is its call number. `on_capture(i)` runs first, on
// the capturing thread. What it did stays readable through record() after the capturer is gone.
class ScriptedCapturer final : public capture::ScreenCapturer {
 public:
  struct Record {
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> destroyed{false};
    // Frames given back, and those of them that had pixels.
    std::atomic<std::size_t> given_back{0};
    std::atomic<std::size_t> given_back_pixels{0};
  };

  ScriptedCapturer(std::uint32_t width, std::uint32_t height,
                   std::vector<error::Result<capture::Frame>> script = {},
                   std::function<void(std::size_t)> on_capture = {})
      : width_(width),
        height_(height),
        script_(std::move(script)),
        on_capture_(std::move(on_capture)) {}
  ~ScriptedCapturer() override { record_->destroyed = true; }

  error::Result<capture::Frame> capture_frame() override {
    const std::size_t call = record_->calls++;
    if (on_capture_) {
      on_capture_(call);
    }
    if (call < script_.size()) {
      return script_[call];
    }
    return frame(width_, height_, call);
  }
  void give_back(capture::Frame&& frame) override {
    ++record_->given_back;
    if (!frame.data.empty())
      ++record_->given_back_pixels;
  }
  std::uint32_t capturer_width() const override { return width_; }
  std::uint32_t capturer_height() const override { return height_; }

  std::shared_ptr<Record> record() const { return record_; }

  // A frame of a screen that did not change.
  static capture::Frame repeated(std::uint32_t width, std::uint32_t height,
                                 std::uint64_t timestamp) {
    capture::Frame frame;
    frame.timestamp = timestamp;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    frame.repeated = true;
    return frame;
  }

  // A BGRA picture filled with the low byte of its timestamp.
  static capture::Frame frame(std::uint32_t width, std::uint32_t height, std::uint64_t timestamp) {
    const std::uint32_t stride = width * 4;
    return capture::Frame{.data = std::vector<std::uint8_t>(std::size_t{stride} * height,
                                                            static_cast<std::uint8_t>(timestamp)),
                          .timestamp = timestamp,
                          .width = width,
                          .height = height,
                          .stride = stride,
                          .format = capture::PixelFormat::Bgra,
                          .changed = {},
                          .repeated = false};
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<error::Result<capture::Frame>> script_;
  std::function<void(std::size_t)> on_capture_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace remote_desktop_core::test
