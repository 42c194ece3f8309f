// The viewer's whole video path under overload: sharing side's pipeline, frame sender, a channel
// in each direction, both channel handlers, and the viewer's decode task, with fakes for the
// codec that keep track of which picture refers to which.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/stream/decode_task.hpp"
#include "remote_desktop_core/stream/pipeline.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_capturer.hpp"

namespace remote_desktop_core::stream {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace auth_gate = network::auth_gate;

constexpr auto DEADLINE = EVENT_DEADLINE;

// Picture n is [kind][n, u32 LE] and refers to picture n - 1 unless it is a key frame ('I').
// Key frames are large, so that they travel in pieces.
class ChainEncoder final : public encode::VideoEncoder {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t encoded = 0;
    std::vector<std::uint32_t> forced_pictures;  // pictures made key frames on request
  };

  explicit ChainEncoder(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  error::Result<std::vector<encode::EncodedFrame>> encode_frame(
      const capture::Frame& frame) override {
    std::lock_guard lock(record_->mutex);
    const std::uint32_t n = record_->encoded++;
    const bool key = n == 0 || forced_;
    if (forced_)
      record_->forced_pictures.push_back(n);
    forced_ = false;
    Bytes data(key ? 100'000 : 16, 0);
    data[0] = key ? 'I' : 'P';
    for (int i = 0; i < 4; ++i)
      data[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    record_->changed.notify_all();
    return std::vector<encode::EncodedFrame>{{std::move(data), frame.timestamp, key}};
  }
  void force_intra_frame() override { forced_ = true; }

 private:
  std::shared_ptr<Record> record_;
  bool forced_ = false;
};

// Decodes a P picture correctly only right after the picture it refers to; anything else gives
// a concealed, wrong picture, as a real decoder's error concealment would. Held, it blocks in
// decode_packet until released: a decoder too slow for the stream.
class ChainDecoder final : public decode::VideoDecoder {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::size_t wrong = 0;
    std::optional<std::uint32_t> last;  // the last picture decoded correctly
  };

  explicit ChainDecoder(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  error::Result<std::optional<decode::DecodedFrame>> decode_packet(
      std::span<const std::uint8_t> data, std::uint64_t timestamp) override {
    std::unique_lock lock(record_->mutex);
    record_->changed.wait(lock, [&] { return !record_->held; });
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= std::uint32_t{data[1 + i]} << (8 * i);
    const bool right = data[0] == 'I' || (record_->last && *record_->last + 1 == n);
    if (right) {
      record_->last = n;
    } else {
      record_->last.reset();
      ++record_->wrong;
    }
    record_->changed.notify_all();
    Bytes rgba{static_cast<std::uint8_t>(right ? 1 : 0), data[1], data[2], data[3], 0, 0, 0, 0};
    return std::optional<decode::DecodedFrame>{decode::DecodedFrame{rgba, timestamp, 1, 2}};
  }

 private:
  std::shared_ptr<Record> record_;
};

// One direction of a data channel: messages in order, each handled before the next is read.
struct Wire {
  Wire() {
    auto [tx, rx] = runtime::make_unbounded_channel<Bytes>();
    in.emplace(std::move(tx));
    out.emplace(std::move(rx));
  }
  std::function<error::Result<void>(std::span<const std::uint8_t>)> sink() {
    return [tx = *in](std::span<const std::uint8_t> bytes) mutable -> error::Result<void> {
      tx.try_send(Bytes(bytes.begin(), bytes.end()));
      return {};
    };
  }
  static asio::awaitable<void> deliver(runtime::Receiver<Bytes> rx,
                                       network::webrtc_peer::MessageHandler handler) {
    for (;;) {
      runtime::Recv<Bytes> next = co_await rx.recv();
      if (!next.ok())
        co_return;
      Bytes message = next.take();
      co_await handler(std::move(message));
    }
  }
  std::optional<runtime::Sender<Bytes>> in;
  std::optional<runtime::Receiver<Bytes>> out;
};

TEST(KeyFrameRecovery, OverflowedViewerShowsACorrectPictureSoonAfterTheOverloadEnds) {
  log::CaptureSink sink;
  runtime::Runtime rt{4, 1};
  Wire to_viewer, to_sharer;

  auth_gate::ChannelHandler sharer = auth_gate::make_channel_handler(
      [](std::span<const std::uint8_t>) -> error::Result<void> { return {}; }, nullptr,
      auth_gate::create_auth_gate("hash", 1ms,
                                  [](std::string_view, std::string_view) { return true; }));
  rt.block_on(sharer.on_message(network::encode_auth_request("password")));
  auth_gate::ChannelHandler viewer =
      auth_gate::make_channel_handler(to_sharer.sink(), nullptr, nullptr);

  auto encoded = std::make_shared<ChainEncoder::Record>();
  auto decoded = std::make_shared<ChainDecoder::Record>();
  auto [pipeline, frames] = create_stream_pipeline(std::make_unique<test::ScriptedCapturer>(1, 2),
                                                   std::make_unique<ChainEncoder>(encoded), 200);
  pipeline.key_frames = sharer.key_frames;
  auto [view, decode_task] =
      start_frame_view(rt.executor(), std::move(viewer.frames),
                       std::make_unique<ChainDecoder>(decoded), viewer.request_key_frame);
  runtime::Task to_viewer_task =
      rt.spawn(Wire::deliver(std::move(*to_viewer.out), viewer.on_message), "to viewer");
  runtime::Task to_sharer_task =
      rt.spawn(Wire::deliver(std::move(*to_sharer.out), sharer.on_message), "to sharer");
  runtime::Task sender = rt.spawn(run_frame_sender(std::move(frames), to_viewer.sink()), "sender");
  runtime::Task streamer = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");

  {
    std::unique_lock lock(decoded->mutex);
    ASSERT_TRUE(decoded->changed.wait_for(lock, DEADLINE,
                                          [&] { return decoded->last && *decoded->last >= 3; }));
    decoded->held = true;
  }
  ASSERT_TRUE(sink.wait_for("Видеоочередь переполнена, кадр отброшен", DEADLINE));
  // Twenty more pictures into the full queue: no key frame is asked for yet, its answer would be
  // lost as well.
  std::uint32_t ended_at = 0;
  {
    std::unique_lock lock(encoded->mutex);
    const std::uint32_t overflowed_at = encoded->encoded;
    ASSERT_TRUE(encoded->changed.wait_for(lock, DEADLINE,
                                          [&] { return encoded->encoded >= overflowed_at + 20; }));
    EXPECT_TRUE(encoded->forced_pictures.empty());
    ended_at = encoded->encoded;
  }

  const Clock::time_point overload_ended = Clock::now();
  {
    std::lock_guard lock(decoded->mutex);
    decoded->held = false;
  }
  decoded->changed.notify_all();
  {
    std::unique_lock lock(decoded->mutex);
    ASSERT_TRUE(decoded->changed.wait_for(
        lock, DEADLINE, [&] { return decoded->last && *decoded->last > ended_at; }));
  }
  EXPECT_LT(Clock::now() - overload_ended, 1s);

  {
    std::lock_guard lock(decoded->mutex);
    EXPECT_EQ(decoded->wrong, 0u);
  }
  {
    std::lock_guard lock(encoded->mutex);
    // One request, answered once.
    EXPECT_EQ(encoded->forced_pictures.size(), 1u);
  }
  const std::optional<decode::FrameSnapshot> shown = view.latest_frame();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rgba[0], 1);

  streamer.abort();
  sender.abort();
  to_viewer_task.abort();
  to_sharer_task.abort();
  decode_task.abort();
  EXPECT_TRUE(streamer.join_for(DEADLINE));
  EXPECT_TRUE(sender.join_for(DEADLINE));
  EXPECT_TRUE(to_viewer_task.join_for(DEADLINE));
  EXPECT_TRUE(to_sharer_task.join_for(DEADLINE));
  EXPECT_TRUE(decode_task.join_for(DEADLINE));
}

}  // namespace
}  // namespace remote_desktop_core::stream
