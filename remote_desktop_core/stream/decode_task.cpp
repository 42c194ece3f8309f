#include "remote_desktop_core/stream/decode_task.hpp"

#include <cstdint>
#include <utility>

#include "remote_desktop_core/decode/key_frame_wait.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::stream {
namespace {

constexpr log::Target logger{"remote_desktop_core::stream::view"};

}  // namespace

std::pair<FrameView, runtime::Task> start_frame_view(boost::asio::any_io_executor executor,
                                                     runtime::Receiver<encode::EncodedFrame> frames,
                                                     std::unique_ptr<decode::VideoDecoder> decoder,
                                                     std::function<void()> request_key_frame) {
  FrameView view;
  runtime::Task task = runtime::spawn(
      std::move(executor),
      run_decode_task(std::move(frames), std::move(decoder), view, std::move(request_key_frame)),
      "decode");
  return {std::move(view), std::move(task)};
}

boost::asio::awaitable<void> run_decode_task(runtime::Receiver<encode::EncodedFrame> frames,
                                             std::unique_ptr<decode::VideoDecoder> decoder,
                                             FrameView view,
                                             std::function<void()> request_key_frame) {
  // However the task ends, by its queue's end or by abort: no picture comes after it.
  struct CloseAtEnd {
    FrameView& view;
    ~CloseAtEnd() { view.close(); }
  } close_at_end{view};
  std::uint64_t decoded = 0;
  // Only with someone to ask: without, every frame is decoded as it comes.
  decode::KeyFrameWait key_frame_wait;
  auto lost = [&] {
    if (request_key_frame) {
      key_frame_wait.picture_lost();
      request_key_frame();
    }
  };
  decode::DecodedFrame next_picture;
  for (;;) {
    runtime::Recv<encode::EncodedFrame> next = co_await frames.recv();
    if (!next.ok())
      break;  // closed: every sender is gone and the queue is drained
    const encode::EncodedFrame frame = next.take();
    if (key_frame_wait.skip(frame.keyframe, frame.timestamp))
      continue;
    // A picture with a newer frame already queued behind it would be replaced before anyone
    // could see it: it is decoded, since later pictures refer to it, but neither converted nor
    // stored. Under load the view thus shows the newest picture, not the oldest waiting one.
    const bool newest = frames.size() == 0;
    if (newest && next_picture.planes.y.capacity() == 0)
      next_picture.planes = view.take_planes();
    // Stored as planes where the decoder can: the page reads fewer pictures than arrive, and
    // only those it reads are converted.
    auto outcome =
        decoder->decode_planes_into(frame.data, frame.timestamp, newest ? &next_picture : nullptr);
    if (outcome.has_error()) {
      logger.error("Ошибка декодирования: {}", outcome.error());
      lost();
      continue;
    }
    if (outcome->kind == decode::DecodeOutcome::Kind::nothing) {
      // Every access unit the sharing side sends holds a whole picture; an empty one is a
      // picture the encoder skipped.
      if (!frame.data.empty())
        lost();
      continue;
    }
    if (decoded++ == 0)
      logger.info("Первый кадр декодирован: {}x{}", outcome->width, outcome->height);
    // An unchanged picture (a still screen) is not stored: the view's number stays, so the page
    // is given no new image of it.
    if (newest && outcome->kind == decode::DecodeOutcome::Kind::picture)
      view.store_decoded_frame(std::exchange(next_picture, {}));
  }
  logger.info("Приём видео завершён, декодировано кадров: {}", decoded);
}

}  // namespace remote_desktop_core::stream
