#pragma once

#include <atomic>
#include <memory>

namespace remote_desktop_core::encode {

// Asks the sharing side's pipeline to make its next picture a key frame. Copies share one flag:
// the channel handler raises it when the viewer asks, the pipeline takes it before each encode.
// Requests that come in before the pipeline took the flag count as one. Thread-safe.
class KeyFrameTrigger {
 public:
  void request() { flag_->store(true); }
  // True once per raised flag; lowers it.
  bool take() { return flag_->exchange(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace remote_desktop_core::encode
