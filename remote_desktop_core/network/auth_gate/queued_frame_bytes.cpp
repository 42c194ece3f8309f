#include "remote_desktop_core/network/auth_gate/queued_frame_bytes.hpp"

namespace remote_desktop_core::network::auth_gate {

bool QueuedFrameBytes::fits(std::size_t size, std::size_t queued) {
  while (sizes_.size() > queued) {
    held_ -= sizes_.front();
    sizes_.pop_front();
  }
  return size <= budget_ && held_ <= budget_ - size;
}

void QueuedFrameBytes::add(std::size_t size) {
  sizes_.push_back(size);
  held_ += size;
}

}  // namespace remote_desktop_core::network::auth_gate
