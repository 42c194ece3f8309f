#include "remote_desktop_core/stream/pipeline.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::stream {
namespace {

constexpr log::Target logger{"remote_desktop_core::stream::pipeline"};
// The frame sender reports as part of the session.
constexpr log::Target session_logger{"remote_desktop_core::connection"};

using Clock = std::chrono::steady_clock;

class SteadyPacingClock final : public PacingClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> sleep_for(Clock::duration duration) override {
    co_await runtime::sleep(duration);
  }
};

// The reported bitrate after a slow encode: 90 %, truncated toward zero.
std::uint32_t lowered(std::uint32_t bitrate) {
  const double next = std::clamp(static_cast<double>(bitrate) * 0.9, 0.0,
                                 static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(next);
}

// Queues the encoder's frames in order, waiting while the queue is full. False once the
// receiver is gone; the frames not yet queued are dropped.
asio::awaitable<bool> queue_all(runtime::Sender<encode::EncodedFrame>& frame_tx,
                                std::vector<encode::EncodedFrame> encoded) {
  for (encode::EncodedFrame& frame : encoded) {
    const bool queued = co_await frame_tx.send(std::move(frame));
    if (!queued) {
      co_return false;
    }
  }
  co_return true;
}

// A frame of another size than the encoder's: the screen was resized, and the encoder is rebuilt
// for it. Tried once per new size; when it fails, the encoder's errors for these frames follow.
void follow_frame_size(StreamPipeline& p, const capture::Frame& frame) {
  if (frame.width == p.encoder_width && frame.height == p.encoder_height)
    return;
  logger.info("Screen size changed: {}x{} -> {}x{}, rebuilding the encoder", p.encoder_width,
              p.encoder_height, frame.width, frame.height);
  if (error::Result<void> resized = p.encoder->resize(frame.width, frame.height); !resized)
    logger.error("Encoder rebuild for {}x{} failed: {}", frame.width, frame.height,
                 resized.error());
  p.encoder_width = frame.width;
  p.encoder_height = frame.height;
}

// Whether the encoder's output for a picture is one skip-only access unit.
bool skip_only(const std::vector<encode::EncodedFrame>& encoded) {
  return !encoded.empty() &&
         std::all_of(encoded.begin(), encoded.end(), [](const encode::EncodedFrame& f) {
           return !f.data.empty() && f.data.size() <= SKIP_ONLY_PICTURE_BYTES;
         });
}

// A repeated frame is encoded while the encoder still refines the picture, for a key frame, and
// at REPEAT_INTERVAL so that the viewer keeps hearing from this side.
bool worth_encoding(const StreamPipeline& p, const capture::Frame& frame, bool key_frame,
                    Clock::time_point now) {
  return !frame.repeated || key_frame || !p.settled || !p.last_queued ||
         now - *p.last_queued >= REPEAT_INTERVAL;
}

// Reports the lines that `limiter` held back, once their second is over or, without `now`, at
// once.
void report_held_back(LineLimiter& limiter, log::Level level, std::string_view line,
                      std::optional<Clock::time_point> now) {
  if (const std::uint64_t count = limiter.take_held_back(now); count > 0)
    logger.log(level, "Left out {} more \"{}\" lines", count, line);
}

void report_all_held_back(StreamPipeline& p, std::optional<Clock::time_point> now) {
  report_held_back(p.slow_lines, log::Level::warn, "Encoding too slow", now);
  report_held_back(p.capture_error_lines, log::Level::error, "Capture error", now);
  report_held_back(p.encode_error_lines, log::Level::error, "Encode error", now);
}

static_assert(network::MAX_CHANNEL_MESSAGE == network::webrtc_peer::MAX_RECEIVE_MESSAGE);

}  // namespace

std::unique_ptr<PacingClock> make_steady_pacing_clock() {
  return std::make_unique<SteadyPacingClock>();
}

std::pair<StreamPipeline, runtime::Receiver<encode::EncodedFrame>> create_stream_pipeline(
    std::unique_ptr<capture::ScreenCapturer> capturer,
    std::unique_ptr<encode::VideoEncoder> encoder, std::uint32_t fps,
    std::unique_ptr<PacingClock> clock) {
  assert(fps != 0);
  auto [frame_tx, frame_rx] =
      runtime::make_channel<encode::EncodedFrame>(ENCODED_FRAME_QUEUE_CAPACITY);
  const std::uint32_t width = capturer->capturer_width();
  const std::uint32_t height = capturer->capturer_height();
  StreamPipeline pipeline{.capturer = std::move(capturer),
                          .encoder = std::move(encoder),
                          .frame_tx = std::move(frame_tx),
                          .fps = fps,
                          .clock = std::move(clock),
                          .key_frames = encode::KeyFrameTrigger{},
                          .encoder_width = width,
                          .encoder_height = height,
                          .last_queued = std::nullopt,
                          .slow_lines = LineLimiter{},
                          .capture_error_lines = LineLimiter{},
                          .encode_error_lines = LineLimiter{}};
  return {std::move(pipeline), std::move(frame_rx)};
}

asio::awaitable<void> run_stream_pipeline(StreamPipeline pipeline) {
  StreamPipeline& p = pipeline;
  p.running = true;
  const std::chrono::milliseconds interval{1000 / p.fps};
  const double slow_threshold_ms = (1000.0 / p.fps) * 0.8;
  logger.info("Stream pipeline started: {}x{} @ {}fps, bitrate={}bps", p.capturer->capturer_width(),
              p.capturer->capturer_height(), p.fps, p.bitrate);

  while (p.running) {
    const Clock::time_point t0 = p.clock->now();
    // The capturer waits for the screen to change, so it waits on the blocking pool; an abort
    // takes effect once it has returned, before the capturer goes with the pipeline.
    auto grab = [&p] { return p.capturer->capture_frame(); };
    error::Result<capture::Frame> frame = co_await runtime::spawn_blocking_to_end(grab);
    // Before this frame's lines, so that a count comes before the line that follows it.
    report_all_held_back(p, p.clock->now());
    if (frame.has_error()) {
      if (p.capture_error_lines.pass(p.clock->now()))
        logger.error("Capture error: {}", frame.error());
    } else {
      follow_frame_size(p, *frame);
      const bool key_frame = p.key_frames.take();
      if (key_frame) {
        logger.debug("Key frame requested by the peer");
        p.encoder->force_intra_frame();
      }
      if (worth_encoding(p, *frame, key_frame, p.clock->now())) {
        const Clock::time_point t1 = p.clock->now();
        error::Result<std::vector<encode::EncodedFrame>> encoded = p.encoder->encode_frame(*frame);
        p.capturer->give_back(std::move(*frame));
        if (encoded.has_value()) {
          const Clock::time_point t2 = p.clock->now();
          p.last_encode_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
          ++p.frames;
          p.settled = skip_only(*encoded);
          if (!encoded->empty())
            p.last_queued = t2;
          const bool queued = co_await queue_all(p.frame_tx, std::move(*encoded));
          if (!queued) {
            logger.info("Receiver dropped, stopping pipeline");
            p.running = false;
          }
        } else if (p.encode_error_lines.pass(p.clock->now())) {
          logger.error("Encode error: {}", encoded.error());
        }
        // After every encoded frame: a failed encode is judged by the last successful one.
        if (p.last_encode_ms > slow_threshold_ms) {
          p.bitrate = lowered(p.bitrate);
          if (p.slow_lines.pass(p.clock->now()))
            logger.warn("Encoding too slow: {:.1f}ms, reducing bitrate to {}", p.last_encode_ms,
                        p.bitrate);
        }
      }
    }
    // A slow iteration is not made up for.
    const Clock::duration elapsed = p.clock->now() - t0;
    if (elapsed < interval) {
      const Clock::duration rest = interval - elapsed;
      co_await p.clock->sleep_for(rest);
    }
  }
  report_all_held_back(p, std::nullopt);
  logger.info("Stream pipeline stopped after {} frames", p.frames);
}

asio::awaitable<void> run_frame_sender(runtime::Receiver<encode::EncodedFrame> frames,
                                       network::webrtc_peer::WebRtcPeer peer,
                                       encode::KeyFrameTrigger key_frames) {
  FrameSenderFlow flow;
  flow.buffered = [channel = peer.data_channel] {
    return network::webrtc_peer::buffered_amount(channel);
  };
  flow.key_frames = std::move(key_frames);
  FrameSink send = [peer = std::move(peer)](std::span<const std::uint8_t> message) {
    return network::webrtc_peer::send_frame(peer, message);
  };
  co_await run_frame_sender(std::move(frames), std::move(send), std::move(flow));
}

namespace {

// The frame sender's view of the backlog, one picture at a time.
class BacklogGate {
 public:
  explicit BacklogGate(FrameSenderFlow& flow) : flow_(flow) {}

  // Whether `frame` goes out.
  bool admit(const encode::EncodedFrame& frame) {
    if (!flow_.buffered)
      return true;
    const std::size_t buffered = flow_.buffered();
    if (state_ == State::sending) {
      if (buffered <= flow_.backlog_limit)
        return true;
      session_logger.warn("Peer is not keeping up: {} bytes not sent yet, skipping pictures",
                          buffered);
      state_ = State::draining;
      skipped_ = 0;
    }
    if (state_ == State::draining) {
      if (buffered >= flow_.backlog_resume)
        return skip();
      state_ = State::awaiting_key_frame;
      ask_for_key_frame();
    } else if (buffered > flow_.backlog_limit) {
      state_ = State::draining;
      return skip();
    }
    if (!frame.keyframe) {
      if (++since_asked_ >= KEY_FRAME_REASK_PICTURES)
        ask_for_key_frame();
      return skip();
    }
    session_logger.info("Peer caught up after {} skipped pictures, going on with a key frame",
                        skipped_);
    state_ = State::sending;
    return true;
  }

 private:
  enum class State : std::uint8_t { sending, draining, awaiting_key_frame };

  bool skip() {
    ++skipped_;
    ++*flow_.skipped_for_backlog;
    return false;
  }
  void ask_for_key_frame() {
    flow_.key_frames.request();
    since_asked_ = 0;
  }

  FrameSenderFlow& flow_;
  State state_ = State::sending;
  std::uint64_t skipped_ = 0;
  std::uint32_t since_asked_ = 0;
};

}  // namespace

asio::awaitable<void> run_frame_sender(runtime::Receiver<encode::EncodedFrame> frames,
                                       FrameSink send, FrameSenderFlow flow) {
  BacklogGate backlog(flow);
  std::uint32_t next_frame_id = 0;
  for (;;) {
    runtime::Recv<encode::EncodedFrame> next = co_await frames.recv();
    if (!next.ok()) {
      co_return;  // closed: the pipeline has ended and everything it queued was sent
    }
    if (next.value().data.empty()) {
      continue;  // a skipped picture: a standard decoder fails on an empty access unit
    }
    if (!backlog.admit(next.value())) {
      continue;
    }
    const std::vector<std::vector<std::uint8_t>> messages =
        network::encode_video_messages(next.value(), next_frame_id);
    if (messages.empty()) {
      session_logger.error("Frame too large to send: {} bytes", next.value().data.size());
      continue;
    }
    if (messages.size() > 1) {
      ++next_frame_id;
    }
    for (const std::vector<std::uint8_t>& message : messages) {
      const error::Result<void> sent = send(message);
      if (sent.has_error()) {
        session_logger.error("Failed to send frame: {}", sent.error());
        break;
      }
    }
  }
}

}  // namespace remote_desktop_core::stream
