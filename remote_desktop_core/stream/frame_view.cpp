#include "remote_desktop_core/stream/frame_view.hpp"

#include <utility>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"

namespace remote_desktop_core::stream {

FrameView::FrameView()
    : slot_(std::make_shared<Slot>()),
      seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      stored_(std::make_shared<runtime::Notify>()) {}

void FrameView::store_decoded_frame(decode::DecodedFrame frame) {
  // The last reader of a replaced picture hands its planes back as the spare; one spare is
  // enough, since the decode task writes one picture at a time. A picture written as RGBA (by a
  // decoder that gives no planes) is freed: nothing writes into a spare RGBA buffer.
  auto owned = std::make_unique<decode::DecodedFrame>(std::move(frame));
  std::shared_ptr<const decode::DecodedFrame> stored(
      owned.release(), [weak = std::weak_ptr<Slot>(slot_)](const decode::DecodedFrame* gone) {
        std::unique_ptr<decode::DecodedFrame> released(const_cast<decode::DecodedFrame*>(gone));
        if (const auto slot = weak.lock()) {
          decode::I420Planes old_planes;  // freed after the lock
          const std::lock_guard lock(slot->mutex);
          if (slot->closed)
            return;  // no next picture to write into it
          if (slot->spare_planes.y.capacity() < released->planes.y.capacity())
            old_planes = std::exchange(slot->spare_planes, std::move(released->planes));
        }
      });
  std::shared_ptr<const decode::DecodedFrame> previous;  // released after the lock
  {
    const std::lock_guard lock(slot_->mutex);
    previous = std::exchange(slot_->frame, std::move(stored));
    seq_->fetch_add(1, std::memory_order_seq_cst);
  }
  stored_->notify_waiters();
}

runtime::Notify::Subscription FrameView::on_store(std::function<void()> on_store) const {
  return stored_->subscribe(std::move(on_store));
}

decode::I420Planes FrameView::take_planes() {
  const std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->spare_planes, {});
}

std::unique_ptr<decode::JpegEncoder> FrameView::take_jpeg_encoder() {
  const std::lock_guard lock(slot_->mutex);
  return std::move(slot_->jpeg_encoder);
}

void FrameView::give_back_jpeg_encoder(std::unique_ptr<decode::JpegEncoder> encoder) {
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->closed && !slot_->jpeg_encoder)
    slot_->jpeg_encoder = std::move(encoder);
  // Anything not kept is freed after the lock, as `encoder` goes.
}

void FrameView::close() {
  std::unique_ptr<decode::JpegEncoder> encoder;  // freed after the lock
  decode::I420Planes spare_planes;
  const std::lock_guard lock(slot_->mutex);
  slot_->closed = true;
  encoder = std::move(slot_->jpeg_encoder);
  spare_planes = std::exchange(slot_->spare_planes, {});
}

std::optional<decode::FrameSnapshot> FrameView::latest_frame() const {
  const std::optional<Latest> newest = latest();
  if (!newest)
    return std::nullopt;
  // Converted outside the lock: the stored picture is never changed.
  const decode::DecodedFrame& f = *newest->frame;
  std::vector<std::uint8_t> converted;
  const std::span<const std::uint8_t> rgba = decode::rgba_of(f, converted);
  if (rgba.data() == converted.data())
    converted.resize(rgba.size());
  else
    converted.assign(rgba.begin(), rgba.end());
  return decode::FrameSnapshot{.rgba = std::move(converted),
                               .timestamp = f.timestamp,
                               .width = f.width,
                               .height = f.height,
                               .seq = newest->seq};
}

std::optional<FrameView::Latest> FrameView::latest() const {
  const std::uint64_t seq = seq_->load(std::memory_order_seq_cst);
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->frame)
    return std::nullopt;
  return Latest{slot_->frame, seq};
}

std::uint64_t FrameView::current_seq() const {
  return seq_->load(std::memory_order_seq_cst);
}

}  // namespace remote_desktop_core::stream
