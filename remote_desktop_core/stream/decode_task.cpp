#include "remote_desktop_core/stream/decode_task.hpp"

#include <cstdint>

#include "remote_desktop_core/encode/key_frame_wait.hpp"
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
  std::uint64_t decoded = 0;
  // Only with someone to ask: without, every frame is decoded as it comes.
  encode::KeyFrameWait key_frame_wait;
  auto lost = [&] {
    if (request_key_frame) {
      key_frame_wait.picture_lost();
      request_key_frame();
    }
  };
  for (;;) {
    runtime::Recv<encode::EncodedFrame> next = co_await frames.recv();
    if (!next.ok())
      break;  // closed: every sender is gone and the queue is drained
    const encode::EncodedFrame frame = next.take();
    if (key_frame_wait.skip(frame))
      continue;
    auto picture = decoder->decode_packet(frame.data, frame.timestamp);
    if (picture.has_error()) {
      logger.error("Ошибка декодирования: {}", picture.error());
      lost();
      continue;
    }
    if (!*picture) {
      // Every access unit the sharing side sends holds a whole picture; an empty one is a
      // picture the encoder skipped.
      if (!frame.data.empty())
        lost();
      continue;
    }
    if (decoded++ == 0)
      logger.info("Первый кадр декодирован: {}x{}", (*picture)->width, (*picture)->height);
    view.store_decoded_frame(std::move(**picture));
  }
  logger.info("Приём видео завершён, декодировано кадров: {}", decoded);
}

}  // namespace remote_desktop_core::stream
