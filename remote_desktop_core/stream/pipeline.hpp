#pragma once

// The sharing side's stream, once the peer's password was accepted: the pipeline task captures,
// encodes and queues frames at the configured rate; the frame-sender task takes them from the
// queue and sends each as a VideoFrame message on the session's data channel. The two are linked
// only by the bounded queue: a full queue holds the pipeline back, an empty one the sender. The
// pipeline ends once the queue's receiver is gone, the sender once the queue is closed and
// drained; end_session aborts both.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/capture/screen_capturer.hpp"
#include "remote_desktop_core/encode/key_frame_trigger.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/network/webrtc_peer/liveness.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/stream/line_limiter.hpp"

namespace remote_desktop_core::stream {

namespace asio = boost::asio;

// A picture that waits in the queue is worth less than the newer one the pipeline would capture
// meanwhile: a full queue holds the pipeline back, so the next picture is taken only once there
// is room for it.
inline constexpr std::size_t ENCODED_FRAME_QUEUE_CAPACITY = 2;
// The bitrate the pipeline reports, the one the share preparation gives the encoder.
inline constexpr std::uint32_t REPORTED_BITRATE = 2'000'000;
// A still screen's picture is encoded again at this interval once the encoder has nothing left to
// refine in it. The viewer takes a sharer that sends nothing for a while for gone: with the
// capturer's wait of up to 200 ms on top, a picture still leaves at least every MAX_PICTURE_GAP.
inline constexpr std::chrono::milliseconds REPEAT_INTERVAL{800};
static_assert(REPEAT_INTERVAL + std::chrono::milliseconds(200) <=
              network::webrtc_peer::MAX_PICTURE_GAP);
// An access unit no larger than this holds only skipped blocks (16 bytes at 1920 × 1080 from
// OpenH264) or next to nothing: the encoder has nothing left to refine in an unchanged picture.
inline constexpr std::size_t SKIP_ONLY_PICTURE_BYTES = 32;

// The pipeline's time: the steady clock and the runtime's timer, or a test's own.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Abortable.
  virtual asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

std::unique_ptr<PacingClock> make_steady_pacing_clock();

// Owned by the pipeline task alone; nothing in it is locked. The capturer is called on the
// runtime's blocking pool, since it waits for the screen; the encoder inline on whichever worker
// runs the task at that moment. Each is used by one thread at a time.
struct StreamPipeline {
  std::unique_ptr<capture::ScreenCapturer> capturer;
  std::unique_ptr<encode::VideoEncoder> encoder;
  runtime::Sender<encode::EncodedFrame> frame_tx;
  // Successful encode_frame calls.
  std::uint64_t frames = 0;
  // Duration of the last successful encode_frame call.
  double last_encode_ms = 0.0;
  // 10..60 from the connection manager; never 0.
  std::uint32_t fps = 0;
  // Lowered by the slow-encoding check and only logged: the encoder keeps its own rate.
  std::uint32_t bitrate = REPORTED_BITRATE;
  bool running = false;
  std::unique_ptr<PacingClock> clock;
  // Taken before every encode: the peer asked for a key frame. The sharing flow replaces it
  // with its channel handler's trigger.
  encode::KeyFrameTrigger key_frames;
  // The frame size the encoder was made for: the capturer's at creation. A frame of another size
  // (the screen was resized) has the encoder resized first, once per new size.
  std::uint32_t encoder_width = 0;
  std::uint32_t encoder_height = 0;
  // When the last picture was queued; none yet.
  std::optional<std::chrono::steady_clock::time_point> last_queued;
  // The last encode gave only a skip-only picture: repeating the unchanged picture again at once
  // would give the same.
  bool settled = false;
  // Lines that can come with every frame, each at most once a second.
  LineLimiter slow_lines;
  LineLimiter capture_error_lines;
  LineLimiter encode_error_lines;
};

// The pipeline, idle, and the receiving end of its queue. `fps` must not be 0. Never fails.
std::pair<StreamPipeline, runtime::Receiver<encode::EncodedFrame>> create_stream_pipeline(
    std::unique_ptr<capture::ScreenCapturer> capturer,
    std::unique_ptr<encode::VideoEncoder> encoder, std::uint32_t fps,
    std::unique_ptr<PacingClock> clock = make_steady_pacing_clock());

// The pipeline task's body: runs until the queue's receiver is gone, then logs its stop line and
// returns, destroying the capturer, the encoder and the queue's sending end. Capture and encode
// errors are logged and skipped. An abort ends it at its next wait (a queue send or the pacing
// sleep, or once a capture under way has returned) without the stop line.
//
// A repeated frame (a still screen) is encoded only while the encoder still refines the picture,
// when the peer asked for a key frame, or once REPEAT_INTERVAL has passed since the last picture
// was queued; every frame goes back to the capturer once encoded. The slow-encoding warning and
// the capture and encode errors are logged at most once a second each; the lines held back are
// counted in a line of their own once the second is over.
asio::awaitable<void> run_stream_pipeline(StreamPipeline pipeline);

// Sends one encoded VideoFrame message; the error is send_frame's.
using FrameSink = std::function<error::Result<void>(std::span<const std::uint8_t>)>;

// A viewer that reads slower than the pictures come (its network, or it stopped reading) would
// have every picture wait in the channel's send buffer, in this side's memory, and see them late.
// Once more than SEND_BACKLOG_LIMIT bytes wait, the frame sender skips pictures; once fewer than
// SEND_BACKLOG_RESUME wait it asks for a key frame and goes on with it, since the pictures after
// a gap would not decode.
inline constexpr std::size_t SEND_BACKLOG_LIMIT = 2 * 1024 * 1024;
inline constexpr std::size_t SEND_BACKLOG_RESUME = 512 * 1024;
// While it waits for the key frame, the sender asks again after this many pictures: a request
// raised just after the pipeline took the flag for another picture is not lost.
inline constexpr std::uint32_t KEY_FRAME_REASK_PICTURES = 8;

// How the frame sender follows the channel's backlog.
struct FrameSenderFlow {
  // The bytes sent and not yet on the network; none when empty.
  std::function<std::size_t()> buffered;
  // The pipeline's trigger, raised when sending goes on after a gap.
  encode::KeyFrameTrigger key_frames;
  std::size_t backlog_limit = SEND_BACKLOG_LIMIT;
  std::size_t backlog_resume = SEND_BACKLOG_RESUME;
  // Pictures left out for the backlog, those waiting for the key frame included.
  std::shared_ptr<std::atomic<std::uint64_t>> skipped_for_backlog =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The frame-sender task's body: sends every queued frame, in order, on the peer's data channel,
// holding copies of the peer's handles until it ends: as one VideoFrame message when it fits,
// else as VideoFramePiece messages, numbered by the sender from 0; an empty access unit (a
// skipped picture) is not sent at all. A failed send is logged and its frame lost (no further
// pieces of it are sent); so is a frame too large to reassemble. Pictures are skipped while the
// channel's backlog is too long (FrameSenderFlow), with the WARN
// "Peer is not keeping up: {} bytes not sent yet, skipping pictures" when skipping starts and the
// INFO "Peer caught up after {} skipped pictures, going on with a key frame" when it ends. It ends
// only when the queue is closed and drained, or by abort.
asio::awaitable<void> run_frame_sender(runtime::Receiver<encode::EncodedFrame> frames,
                                       network::webrtc_peer::WebRtcPeer peer,
                                       encode::KeyFrameTrigger key_frames);
// The same through `send`; without `flow.buffered` nothing is skipped.
asio::awaitable<void> run_frame_sender(runtime::Receiver<encode::EncodedFrame> frames,
                                       FrameSink send, FrameSenderFlow flow = {});

}  // namespace remote_desktop_core::stream
