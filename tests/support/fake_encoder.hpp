#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop_core/encode/video_encoder.hpp"

namespace remote_desktop_core::test {

// An encoder that plays a script: call i returns script[i] (a list of frames or an error), and
// every call after the script one frame holding the source frame's timestamp. `on_encode(i)`
// runs first, on the encoding thread. What it did stays readable through record() after the
// encoder is gone.
class ScriptedEncoder final : public encode::VideoEncoder {
 public:
  class Record {
   public:
    std::atomic<bool> destroyed{false};

    // The timestamps of the frames it was given, in order.
    std::vector<std::uint64_t> sources() const {
      std::lock_guard lock(mutex_);
      return sources_;
    }
    void add(std::uint64_t timestamp) {
      std::lock_guard lock(mutex_);
      sources_.push_back(timestamp);
    }
    // For every force_intra_frame call, how many encode_frame calls came before it.
    std::vector<std::size_t> forced() const {
      std::lock_guard lock(mutex_);
      return forced_;
    }
    void force(std::size_t calls) {
      std::lock_guard lock(mutex_);
      forced_.push_back(calls);
    }
    // Every resize asked for, as "WxH"; refused ones too.
    std::vector<std::string> resizes() const {
      std::lock_guard lock(mutex_);
      return resizes_;
    }
    void resize(std::string size) {
      std::lock_guard lock(mutex_);
      resizes_.push_back(std::move(size));
    }
    // resize fails with "refused".
    std::atomic<bool> refuse_resize{false};

   private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> sources_;
    std::vector<std::size_t> forced_;
    std::vector<std::string> resizes_;
  };

  using Output = error::Result<std::vector<encode::EncodedFrame>>;

  explicit ScriptedEncoder(std::vector<Output> script = {},
                           std::function<void(std::size_t)> on_encode = {})
      : script_(std::move(script)), on_encode_(std::move(on_encode)) {}
  ~ScriptedEncoder() override { record_->destroyed = true; }

  Output encode_frame(const capture::Frame& frame) override {
    const std::size_t call = calls_++;
    record_->add(frame.timestamp);
    if (on_encode_) {
      on_encode_(call);
    }
    if (call < script_.size()) {
      return script_[call];
    }
    return std::vector<encode::EncodedFrame>{
        encode::EncodedFrame{{0, 0, 0, 1, 0x41}, frame.timestamp, false}};
  }

  void force_intra_frame() override { record_->force(calls_); }
  error::Result<void> resize(std::uint32_t width, std::uint32_t height) override {
    record_->resize(std::to_string(width) + "x" + std::to_string(height));
    if (record_->refuse_resize)
      return error::CoreError::encoding("refused");
    return {};
  }

  std::shared_ptr<Record> record() const { return record_; }

 private:
  std::vector<Output> script_;
  std::function<void(std::size_t)> on_encode_;
  std::size_t calls_ = 0;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace remote_desktop_core::test
