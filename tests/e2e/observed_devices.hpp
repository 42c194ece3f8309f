#pragma once

// Thin wrappers around the real capturer, encoder and decoder of the session driver: they pass
// every call through and keep counts that the driver reports, which stay readable after the
// session has destroyed the device. The decoder wrapper can also read the frame marker that the
// benchmark's painter draws, and note when each marker first reached the viewer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "remote_desktop_core/capture/screen_capturer.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "tests/e2e/frame_marker.hpp"

namespace remote_desktop_core::e2e {

// What the devices of one sharing session did.
struct SharingRecord {
  std::atomic<std::uint64_t> captures{0};
  std::atomic<std::uint64_t> encodes{0};
  std::atomic<std::uint64_t> encoded_bytes{0};
  std::atomic<std::uint64_t> largest_frame{0};
  std::atomic<bool> capturer_alive{true};
  std::atomic<bool> encoder_alive{true};
};

class ObservedCapturer final : public capture::ScreenCapturer {
 public:
  ObservedCapturer(std::unique_ptr<capture::ScreenCapturer> real,
                   std::shared_ptr<SharingRecord> record)
      : real_(std::move(real)), record_(std::move(record)) {}
  ~ObservedCapturer() override { record_->capturer_alive = false; }

  error::Result<capture::Frame> capture_frame() override {
    ++record_->captures;
    return real_->capture_frame();
  }
  void give_back(capture::Frame&& frame) override { real_->give_back(std::move(frame)); }
  std::uint32_t capturer_width() const override { return real_->capturer_width(); }
  std::uint32_t capturer_height() const override { return real_->capturer_height(); }

 private:
  std::unique_ptr<capture::ScreenCapturer> real_;
  std::shared_ptr<SharingRecord> record_;
};

class ObservedEncoder final : public encode::VideoEncoder {
 public:
  ObservedEncoder(std::unique_ptr<encode::VideoEncoder> real, std::shared_ptr<SharingRecord> record)
      : real_(std::move(real)), record_(std::move(record)) {}
  ~ObservedEncoder() override { record_->encoder_alive = false; }

  error::Result<std::vector<encode::EncodedFrame>> encode_frame(
      const capture::Frame& frame) override {
    auto encoded = real_->encode_frame(frame);
    if (encoded.has_value()) {
      ++record_->encodes;
      for (const encode::EncodedFrame& unit : *encoded) {
        record_->encoded_bytes += unit.data.size();
        std::uint64_t largest = record_->largest_frame.load();
        while (unit.data.size() > largest &&
               !record_->largest_frame.compare_exchange_weak(largest, unit.data.size())) {
        }
      }
    }
    return encoded;
  }
  void force_intra_frame() override { real_->force_intra_frame(); }
  error::Result<void> resize(std::uint32_t width, std::uint32_t height) override {
    return real_->resize(width, height);
  }

 private:
  std::unique_ptr<encode::VideoEncoder> real_;
  std::shared_ptr<SharingRecord> record_;
};

// What the decoder of one viewing session did.
struct ViewingRecord {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> pictures{0};
};

// Called with each picture's marker and the steady-clock time at which the decoder produced it,
// on the decode task, for every picture whose marker differs from the previous one.
using MarkerSink = std::function<void(std::uint32_t marker, std::chrono::steady_clock::time_point)>;

class ObservedDecoder final : public decode::VideoDecoder {
 public:
  ObservedDecoder(std::unique_ptr<decode::VideoDecoder> real, std::shared_ptr<ViewingRecord> record,
                  MarkerSink markers = {})
      : real_(std::move(real)), record_(std::move(record)), markers_(std::move(markers)) {}

  error::Result<std::optional<decode::DecodedFrame>> decode_packet(
      std::span<const std::uint8_t> data, std::uint64_t timestamp) override {
    ++record_->packets;
    auto picture = real_->decode_packet(data, timestamp);
    if (picture.has_value() && picture->has_value()) {
      ++record_->pictures;
      if (markers_) {
        const decode::DecodedFrame& frame = **picture;
        const std::optional<std::uint32_t> marker =
            read_frame_marker(frame.rgba, frame.width, frame.height);
        if (marker && marker != last_marker_) {
          last_marker_ = marker;
          markers_(*marker, std::chrono::steady_clock::now());
        }
      }
    }
    return picture;
  }

 private:
  std::unique_ptr<decode::VideoDecoder> real_;
  std::shared_ptr<ViewingRecord> record_;
  MarkerSink markers_;
  std::optional<std::uint32_t> last_marker_;
};

}  // namespace remote_desktop_core::e2e
