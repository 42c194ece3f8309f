#include "remote_desktop_core/stream/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/frame_reassembler.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"

namespace remote_desktop_core::stream {
namespace {

using namespace std::chrono_literals;
using encode::EncodedFrame;
using remote_desktop_tests::EVENT_DEADLINE;
using test::ScriptedCapturer;
using test::ScriptedEncoder;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PIPELINE = "remote_desktop_core::stream::pipeline";
constexpr std::string_view SESSION = "remote_desktop_core::connection";
constexpr auto DEADLINE = EVENT_DEADLINE;
// Room for every frame that a frame-sender case queues before the sender starts.
constexpr std::size_t SENDER_QUEUE = 16;

// Time that moves only when the fakes say so: capture and encode advance it by their scripted
// durations, and a pacing sleep advances it by its length, which is recorded.
class ManualClock final : public PacingClock {
 public:
  struct Record {
    void advance(Clock::duration by) {
      std::lock_guard lock(mutex);
      offset += by;
    }
    std::vector<Clock::duration> sleeps_so_far() {
      std::lock_guard lock(mutex);
      return sleeps;
    }

    std::mutex mutex;
    Clock::duration offset{};
    std::vector<Clock::duration> sleeps;
  };

  explicit ManualClock(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  Clock::time_point now() const override {
    std::lock_guard lock(record_->mutex);
    return Clock::time_point{} + record_->offset;
  }
  asio::awaitable<void> sleep_for(Clock::duration duration) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->sleeps.push_back(duration);
      record_->offset += duration;
    }
    // A real suspension, so that an abort reaches the loop here as it would in a timer.
    co_await runtime::sleep(0ms);
  }

 private:
  std::shared_ptr<Record> record_;
};

// One pass of the pipeline loop as the fakes play it.
struct Iteration {
  Clock::duration capture_time{};
  std::optional<std::string> capture_error;
  Clock::duration encode_time{};
  std::optional<std::string> encode_error;
  // The encoder's list; one frame holding the source timestamp when not given.
  std::optional<std::vector<EncodedFrame>> output;
};

struct PipelineRun {
  std::vector<std::string> lines;
  std::vector<Clock::duration> sleeps;
  // What the queue held when its receiver was dropped.
  std::vector<EncodedFrame> queued;
  std::vector<std::uint64_t> encoded_sources;
  std::size_t captures = 0;
};

struct PipelineTest : testing::Test {
  // Plays `iterations`, then `last`, at whose capture the queue's receiver is dropped, so that
  // the pipeline stops when it queues that iteration's frames. The queue is drained before every
  // capture, as a frame sender keeps it from filling.
  PipelineRun run(std::uint32_t fps, std::vector<Iteration> iterations, Iteration last = {}) {
    iterations.push_back(std::move(last));
    auto clock = std::make_shared<ManualClock::Record>();
    struct Queue {
      std::mutex mutex;
      std::optional<runtime::Receiver<EncodedFrame>> rx;
      std::vector<EncodedFrame> drained;
    };
    auto queue = std::make_shared<Queue>();

    std::vector<error::Result<capture::Frame>> captures;
    std::vector<ScriptedEncoder::Output> outputs;
    std::vector<Clock::duration> encode_times;
    for (std::size_t i = 0; i < iterations.size(); ++i) {
      const Iteration& it = iterations[i];
      if (it.capture_error) {
        captures.emplace_back(error::CoreError::capture(*it.capture_error));
        continue;
      }
      const std::uint64_t timestamp = 1000 + i;
      captures.emplace_back(ScriptedCapturer::frame(8, 4, timestamp));
      encode_times.push_back(it.encode_time);
      if (it.encode_error) {
        outputs.emplace_back(error::CoreError::encoding(*it.encode_error));
      } else if (it.output) {
        outputs.emplace_back(*it.output);
      } else {
        outputs.emplace_back(std::vector<EncodedFrame>{
            EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(i)}, timestamp, i == 0}});
      }
    }
    const std::size_t last_index = iterations.size() - 1;
    auto on_capture = [clock, queue, iterations, last_index](std::size_t call) {
      clock->advance(iterations.at(call).capture_time);
      std::lock_guard lock(queue->mutex);
      while (std::optional<EncodedFrame> frame = queue->rx->try_recv()) {
        queue->drained.push_back(std::move(*frame));
      }
      if (call == last_index) {
        queue->rx.reset();
      }
    };
    auto on_encode = [clock, encode_times](std::size_t call) {
      clock->advance(encode_times.at(call));
    };
    auto capturer = std::make_unique<ScriptedCapturer>(8, 4, captures, on_capture);
    auto encoder = std::make_unique<ScriptedEncoder>(outputs, on_encode);
    auto capturer_record = capturer->record();
    auto encoder_record = encoder->record();

    auto [pipeline, frames] = create_stream_pipeline(std::move(capturer), std::move(encoder), fps,
                                                     std::make_unique<ManualClock>(clock));
    queue->rx.emplace(std::move(frames));
    runtime::Task task = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");
    EXPECT_TRUE(task.join_for(DEADLINE));

    PipelineRun result;
    result.lines = sink.messages(PIPELINE);
    result.sleeps = clock->sleeps_so_far();
    {
      std::lock_guard lock(queue->mutex);
      result.queued = queue->drained;
    }
    result.encoded_sources = encoder_record->sources();
    result.captures = capturer_record->calls;
    EXPECT_TRUE(capturer_record->destroyed);
    EXPECT_TRUE(encoder_record->destroyed);
    return result;
  }

  log::CaptureSink sink;
  runtime::Runtime rt{2, 1};
};

constexpr std::string_view START = "Stream pipeline started: 8x4 @ 30fps, bitrate=2000000bps";
constexpr std::string_view DROPPED = "Receiver dropped, stopping pipeline";

std::string stopped_after(int frames) {
  return "Stream pipeline stopped after " + std::to_string(frames) + " frames";
}

Iteration encode_taking(Clock::duration time) {
  Iteration it;
  it.encode_time = time;
  return it;
}

struct SlowCase {
  const char* name;
  std::uint32_t fps;
  std::vector<Iteration> iterations;
  std::vector<std::string> lines;         // between the start line and the dropped line
  int frames;                             // in the stop line
  std::vector<std::string> at_stop = {};  // between the dropped line and the stop line
};
void PrintTo(const SlowCase& c, std::ostream* out) {
  *out << c.name;
}

class SlowEncodingTest : public PipelineTest, public testing::WithParamInterface<SlowCase> {};

// The slow-encoding check and the lines that can come with every frame.
TEST_P(SlowEncodingTest, LowersTheReportedBitrateAfterEverySlowCapture) {
  const SlowCase& c = GetParam();
  PipelineRun r = run(c.fps, c.iterations);
  std::vector<std::string> expected{"Stream pipeline started: 8x4 @ " + std::to_string(c.fps) +
                                    "fps, bitrate=2000000bps"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expected.emplace_back(DROPPED);
  expected.insert(expected.end(), c.at_stop.begin(), c.at_stop.end());
  expected.push_back(stopped_after(c.frames));
  EXPECT_EQ(r.lines, expected);
}

Iteration failing_encode_after(Clock::duration time) {
  Iteration it;
  it.encode_time = time;
  it.encode_error = "no picture";
  return it;
}

Iteration failing_capture() {
  Iteration it;
  it.capture_error = "screen gone";
  return it;
}

// The same iteration a second later: its capture takes that long.
Iteration a_second_later(Iteration it) {
  it.capture_time = 1s;
  return it;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowEncodingTest,
    testing::Values(SlowCase{"At30FpsJustOverTheThreshold",
                             30,
                             {encode_taking(26700us)},
                             {"Encoding too slow: 26.7ms, reducing bitrate to 1800000"},
                             2},
                    SlowCase{"At30FpsJustUnderTheThreshold", 30, {encode_taking(26600us)}, {}, 2},
                    SlowCase{"ThreeSlowEncodesASecondApartCompound",
                             30,
                             {encode_taking(30ms), a_second_later(encode_taking(30ms)),
                              a_second_later(encode_taking(30ms))},
                             {"Encoding too slow: 30.0ms, reducing bitrate to 1800000",
                              "Encoding too slow: 30.0ms, reducing bitrate to 1620000",
                              "Encoding too slow: 30.0ms, reducing bitrate to 1458000"},
                             4},
                    // One line a second: the ones held back still lower the bitrate, and are
                    // counted once their second is over, before the next line.
                    SlowCase{"SlowEncodesWithinASecondAreCountedInOneLine",
                             30,
                             {encode_taking(30ms), encode_taking(30ms), encode_taking(30ms),
                              a_second_later(encode_taking(30ms))},
                             {"Encoding too slow: 30.0ms, reducing bitrate to 1800000",
                              "Left out 2 more \"Encoding too slow\" lines",
                              "Encoding too slow: 30.0ms, reducing bitrate to 1312200"},
                             5},
                    // Held back when the pipeline stops: counted before the stop line.
                    SlowCase{"HeldBackLinesAreCountedWhenThePipelineStops",
                             30,
                             {encode_taking(30ms), encode_taking(30ms)},
                             {"Encoding too slow: 30.0ms, reducing bitrate to 1800000"},
                             3,
                             {"Left out 1 more \"Encoding too slow\" lines"}},
                    SlowCase{"CaptureErrorsWithinASecondAreCountedInOneLine",
                             30,
                             {failing_capture(), failing_capture(), failing_capture(),
                              a_second_later(failing_capture())},
                             {"Capture error: Capture error: screen gone",
                              "Left out 2 more \"Capture error\" lines",
                              "Capture error: Capture error: screen gone"},
                             1},
                    SlowCase{"At60Fps",
                             60,
                             {encode_taking(13300us), encode_taking(13400us)},
                             {"Encoding too slow: 13.4ms, reducing bitrate to 1800000"},
                             3},
                    SlowCase{"At10FpsTheThresholdItselfIsNotSlow",
                             10,
                             {encode_taking(80ms), encode_taking(80100us)},
                             {"Encoding too slow: 80.1ms, reducing bitrate to 1800000"},
                             3},
                    // The failed encode is judged by the duration of the last successful one.
                    SlowCase{"EncodeErrorAfterASlowEncode",
                             30,
                             {encode_taking(30ms), a_second_later(failing_encode_after(1ms))},
                             {"Encoding too slow: 30.0ms, reducing bitrate to 1800000",
                              "Encode error: Encoding error: no picture",
                              "Encoding too slow: 30.0ms, reducing bitrate to 1620000"},
                             2},
                    // No frame, no check.
                    SlowCase{"CaptureErrorAfterASlowEncode",
                             30,
                             {encode_taking(30ms), failing_capture()},
                             {"Encoding too slow: 30.0ms, reducing bitrate to 1800000",
                              "Capture error: Capture error: screen gone"},
                             2}),
    [](const testing::TestParamInfo<SlowCase>& param) { return param.param.name; });

struct PacingCase {
  const char* name;
  std::uint32_t fps;
  Iteration iteration;
  std::vector<Clock::duration> sleeps;  // the last iteration does no work and sleeps a whole
                                        // interval, not listed here
};
void PrintTo(const PacingCase& c, std::ostream* out) {
  *out << c.name;
}

class PacingTest : public PipelineTest, public testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, SleepsOnlyTheRestOfTheInterval) {
  const PacingCase& c = GetParam();
  PipelineRun r = run(c.fps, {c.iteration});
  std::vector<Clock::duration> expected = c.sleeps;
  expected.push_back(std::chrono::milliseconds(1000 / c.fps));
  EXPECT_EQ(r.sleeps, expected);
}

Iteration taking(Clock::duration capture, Clock::duration encode) {
  Iteration it;
  it.capture_time = capture;
  it.encode_time = encode;
  return it;
}

Iteration failing_capture_taking(Clock::duration capture) {
  Iteration it = failing_capture();
  it.capture_time = capture;
  return it;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacingTest,
    testing::Values(PacingCase{"RemainderOf33ms", 30, taking(5ms, 10ms), {18ms}},
                    PacingCase{"SlowIterationIsNotMadeUpFor", 30, taking(20ms, 20ms), {}},
                    PacingCase{"ExactlyTheIntervalDoesNotSleep", 30, taking(13ms, 20ms), {}},
                    PacingCase{"At60FpsTheIntervalIs16ms", 60, taking(0ms, 0ms), {16ms}},
                    PacingCase{"At10FpsTheIntervalIs100ms", 10, taking(0ms, 1500us), {98500us}},
                    PacingCase{"CaptureErrorIsPacedToo", 30, failing_capture_taking(5ms), {28ms}}),
    [](const testing::TestParamInfo<PacingCase>& param) { return param.param.name; });

TEST_F(PipelineTest, QueuesEveryEncodedFrameInOrderEmptyOnesIncluded) {
  Iteration two;
  two.output = std::vector<EncodedFrame>{EncodedFrame{{0, 0, 0, 1, 0x65}, 1000, true},
                                         EncodedFrame{{}, 1000, false}};
  Iteration failed = failing_encode_after(0ms);
  Iteration one;
  one.output = std::vector<EncodedFrame>{EncodedFrame{{0, 0, 0, 1, 0x41}, 1002, false}};
  PipelineRun r = run(30, {two, failed, one});

  ASSERT_EQ(r.queued.size(), 3u);
  EXPECT_EQ(r.queued[0].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}));
  EXPECT_TRUE(r.queued[0].keyframe);
  EXPECT_TRUE(r.queued[1].data.empty());
  EXPECT_EQ(r.queued[1].timestamp, 1000u);
  EXPECT_EQ(r.queued[2].timestamp, 1002u);
  // Each captured frame went to the encoder once, the last one's frames were never queued.
  EXPECT_EQ(r.encoded_sources, (std::vector<std::uint64_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(r.captures, 4u);
  EXPECT_EQ(r.lines.back(), stopped_after(3));
}

TEST_F(PipelineTest, ReceiverGoneMidListStopsAfterOneMoreCheckAndPacing) {
  // The receiver is gone before the first frame of a three-frame list is queued: the rest of the
  // list is dropped, the slow check and the pacing still run for this frame, and the encode
  // counts.
  Iteration last = taking(0ms, 30ms);
  last.output = std::vector<EncodedFrame>{EncodedFrame{{1}, 7, true}, EncodedFrame{{2}, 7, false},
                                          EncodedFrame{{3}, 7, false}};
  PipelineRun r = run(30, {}, last);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{std::string(START), std::string(DROPPED),
                                      "Encoding too slow: 30.0ms, reducing bitrate to 1800000",
                                      stopped_after(1)}));
  EXPECT_EQ(r.sleeps, (std::vector<Clock::duration>{3ms}));
  EXPECT_EQ(r.captures, 1u);
  EXPECT_EQ(sink.count(std::string(DROPPED)), 1u);
}

TEST_F(PipelineTest, FullQueueHoldsThePipelineBackInsteadOfDropping) {
  constexpr std::size_t MANY = ENCODED_FRAME_QUEUE_CAPACITY + 44;
  std::vector<EncodedFrame> burst;
  for (std::size_t i = 0; i < MANY; ++i) {
    burst.push_back(EncodedFrame{{static_cast<std::uint8_t>(i)}, i, false});
  }
  auto capturer = std::make_unique<ScriptedCapturer>(64, 32);
  auto encoder = std::make_unique<ScriptedEncoder>(std::vector<ScriptedEncoder::Output>{burst});
  auto [pipeline, frames] = create_stream_pipeline(std::move(capturer), std::move(encoder), 60);
  runtime::Task task = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");

  auto take_burst = [&frames, MANY]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> got;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, DEADLINE);
    while (got.size() < MANY) {
      std::stop_token token = limit.token();
      runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
      if (!next.ok()) {
        break;
      }
      got.push_back(next.value().timestamp);
    }
    co_return got;
  };
  std::vector<std::uint64_t> got = rt.block_on(take_burst());
  ASSERT_EQ(got.size(), MANY);
  for (std::size_t i = 0; i < MANY; ++i) {
    ASSERT_EQ(got[i], i);
  }
  { auto gone = std::move(frames); }
  EXPECT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(sink.count(std::string(DROPPED)), 1u);
  std::vector<std::string> lines = sink.messages(PIPELINE);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::StartsWith("Stream pipeline stopped after "));
}

TEST_F(PipelineTest, AbortEndsItAtItsNextWaitWithoutTheStopLine) {
  auto capturer = std::make_unique<ScriptedCapturer>(64, 32);
  auto encoder = std::make_unique<ScriptedEncoder>();
  auto capturer_record = capturer->record();
  auto encoder_record = encoder->record();
  auto [pipeline, frames] = create_stream_pipeline(std::move(capturer), std::move(encoder), 10);
  runtime::Task task = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");

  auto first_frame = [&frames]() -> asio::awaitable<bool> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, DEADLINE);
    std::stop_token token = limit.token();
    runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
    co_return next.ok();
  };
  ASSERT_TRUE(rt.block_on(first_frame()));
  task.abort();
  ASSERT_TRUE(task.join_for(DEADLINE));

  EXPECT_TRUE(capturer_record->destroyed);
  EXPECT_TRUE(encoder_record->destroyed);
  EXPECT_EQ(
      sink.messages(PIPELINE),
      (std::vector<std::string>{"Stream pipeline started: 64x32 @ 10fps, bitrate=2000000bps"}));
  // Its sending end went with it: the queue ends once drained.
  auto drain = [&frames]() -> asio::awaitable<bool> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, DEADLINE);
    for (;;) {
      std::stop_token token = limit.token();
      runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
      if (!next.ok()) {
        co_return next.closed();
      }
    }
  };
  EXPECT_TRUE(rt.block_on(drain()));
}

// A capture that waits for the screen holds no worker: the runtime's only worker runs another
// task meanwhile. An abort during the wait takes effect once the capture has returned, so the
// capturer never goes while it is in use.
TEST(PipelineCaptureTest, WaitsOffTheWorkersAndAnAbortLetsTheCaptureReturnFirst) {
  log::CaptureSink sink;
  runtime::Runtime rt{1, 1};
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    bool destroyed_while_capturing = false;
    std::shared_ptr<ScriptedCapturer::Record> record;
  };
  auto gate = std::make_shared<Gate>();
  auto on_capture = [gate](std::size_t call) {
    if (call != 0)
      return;
    std::unique_lock lock(gate->mutex);
    gate->waiting = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    gate->destroyed_while_capturing = gate->record->destroyed;
  };
  auto capturer = std::make_unique<ScriptedCapturer>(
      8, 4, std::vector<error::Result<capture::Frame>>{}, on_capture);
  gate->record = capturer->record();
  auto [pipeline, frames] =
      create_stream_pipeline(std::move(capturer), std::make_unique<ScriptedEncoder>(), 30);
  runtime::Task task = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, DEADLINE, [&] { return gate->waiting; }));
  }

  auto other_work = []() -> asio::awaitable<void> { co_await runtime::sleep(1ms); };
  runtime::Task other = rt.spawn(other_work(), "other");
  EXPECT_TRUE(other.join_for(DEADLINE)) << "the capture held the worker";

  task.abort();
  EXPECT_FALSE(task.join_for(50ms)) << "the task ended while its capture was under way";
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  }
  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_TRUE(gate->record->destroyed);
  EXPECT_FALSE(gate->destroyed_while_capturing);
  EXPECT_EQ(gate->record->calls, 1u);
  EXPECT_EQ(sink.messages(PIPELINE),
            (std::vector<std::string>{"Stream pipeline started: 8x4 @ 30fps, bitrate=2000000bps"}));
}

// Records the messages given to it; the calls listed in `failing` fail as send_frame does.
struct SinkRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::size_t> failing;

  FrameSink sink(std::shared_ptr<SinkRecord> self) {
    return [self](std::span<const std::uint8_t> message) -> error::Result<void> {
      std::lock_guard lock(self->mutex);
      const std::size_t call = self->messages.size();
      self->messages.emplace_back(message.begin(), message.end());
      self->changed.notify_all();
      for (std::size_t f : self->failing) {
        if (f == call) {
          return error::CoreError::network("Failed to send frame: channel is not open");
        }
      }
      return {};
    };
  }
  std::vector<std::vector<std::uint8_t>> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
  bool wait_for_messages(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return messages.size() >= n; });
  }
};

// An empty access unit (a picture the encoder skipped) is not sent: a standard decoder fails on
// it, and a viewer built to decode every kind 1 message gets nothing from it.
TEST_F(PipelineTest, FrameSenderSendsEveryAccessUnitInOrderAndLogsFailedOnes) {
  auto record = std::make_shared<SinkRecord>();
  record->failing = {1};
  auto [tx, rx] = runtime::make_channel<EncodedFrame>(SENDER_QUEUE);
  const std::vector<EncodedFrame> frames{
      EncodedFrame{{0, 0, 0, 1, 0x65}, 1, true}, EncodedFrame{{0, 0, 0, 1, 0x41}, 2, false},
      EncodedFrame{{}, 3, false}, EncodedFrame{{0, 0, 0, 1, 0x41, 7}, 4, false}};
  for (const EncodedFrame& f : frames) {
    ASSERT_EQ(tx.try_send(f), runtime::TrySend::ok);
  }
  runtime::Task sender = rt.spawn(run_frame_sender(std::move(rx), record->sink(record)), "sender");
  { auto closed = std::move(tx); }
  // Closed and drained: it ends by itself.
  ASSERT_TRUE(sender.join_for(DEADLINE));

  EXPECT_EQ(record->snapshot(),
            (std::vector<std::vector<std::uint8_t>>{network::encode_frame_message(frames[0]),
                                                    network::encode_frame_message(frames[1]),
                                                    network::encode_frame_message(frames[3])}));
  EXPECT_EQ(sink.messages(SESSION),
            (std::vector<std::string>{
                "Failed to send frame: Network error: Failed to send frame: channel is not open"}));
}

// The backlog that the stack reports before each picture decides whether it goes out: past the
// limit pictures are skipped until it is under the resume mark, then a key frame is asked for
// (again every few pictures) and the pictures wait for it, since later ones would not decode.
TEST_F(PipelineTest, FrameSenderSkipsPicturesWhileTheBacklogIsLongAndResumesWithAKeyFrame) {
  constexpr std::size_t MI_B = 1024 * 1024;
  struct Step {
    bool keyframe;
    std::size_t buffered;  // as the stack reports it before this picture
    bool sent;
    bool asks;  // a key frame is requested while this picture is handled
  };
  const std::vector<Step> steps = {
      {false, 0, true, false},          // 1
      {false, 3 * MI_B, false, false},  // 2: past the limit
      {false, MI_B, false, false},      // 3: draining, still above the resume mark
      {false, 100'000, false, true},    // 4: drained
      {false, 100'000, false, false},   // 5
      {false, 100'000, false, false},   // 6
      {false, 100'000, false, false},   // 7
      {false, 100'000, false, false},   // 8
      {false, 100'000, false, false},   // 9
      {false, 100'000, false, false},   // 10
      {false, 100'000, false, true},    // 11: asked again
      {false, 3 * MI_B, false, false},  // 12: past the limit again, the same episode
      {false, 0, false, true},          // 13
      {true, 0, true, false},           // 14: the key frame
      {false, 0, true, false},          // 15
      {true, 3 * MI_B, false, false},   // 16: a key frame into a long backlog is skipped too
      {false, 0, false, true},          // 17
      {false, 0, false, false},         // 18
      {true, 0, true, false},           // 19
  };
  auto record = std::make_shared<SinkRecord>();
  auto [tx, rx] = runtime::make_channel<EncodedFrame>(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(tx.try_send(EncodedFrame{
                  {0, 0, 0, 1, static_cast<std::uint8_t>(i)}, i + 1, steps[i].keyframe}),
              runtime::TrySend::ok);
  }
  { auto closed = std::move(tx); }

  FrameSenderFlow flow;
  encode::KeyFrameTrigger asked = flow.key_frames;
  // Called once per picture, before the decision: a request seen here was raised for the
  // picture before.
  auto calls = std::make_shared<std::size_t>(0);
  auto requested_at = std::make_shared<std::vector<std::size_t>>();
  flow.buffered = [&steps, asked, calls, requested_at]() mutable {
    if (asked.take())
      requested_at->push_back(*calls);  // 1-based number of the picture before
    return steps[(*calls)++].buffered;
  };
  std::shared_ptr<std::atomic<std::uint64_t>> skipped = flow.skipped_for_backlog;
  runtime::Task sender =
      rt.spawn(run_frame_sender(std::move(rx), record->sink(record), flow), "sender");
  ASSERT_TRUE(sender.join_for(DEADLINE));
  if (asked.take())
    requested_at->push_back(*calls);

  std::vector<std::vector<std::uint8_t>> expected_sent;
  std::vector<std::size_t> expected_asks;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].sent)
      expected_sent.push_back(network::encode_frame_message(
          EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(i)}, i + 1, steps[i].keyframe}));
    if (steps[i].asks)
      expected_asks.push_back(i + 1);
  }
  EXPECT_EQ(record->snapshot(), expected_sent);
  EXPECT_EQ(*requested_at, expected_asks);
  EXPECT_EQ(skipped->load(), 15u);
  EXPECT_EQ(sink.messages(SESSION),
            (std::vector<std::string>{
                "Peer is not keeping up: 3145728 bytes not sent yet, skipping pictures",
                "Peer caught up after 12 skipped pictures, going on with a key frame",
                "Peer is not keeping up: 3145728 bytes not sent yet, skipping pictures",
                "Peer caught up after 3 skipped pictures, going on with a key frame"}));
}

TEST_F(PipelineTest, PipelineStopsByItselfOnceTheFrameSenderIsAborted) {
  auto record = std::make_shared<SinkRecord>();
  auto capturer = std::make_unique<ScriptedCapturer>(64, 32);
  auto encoder = std::make_unique<ScriptedEncoder>();
  auto capturer_record = capturer->record();
  auto [pipeline, frames] = create_stream_pipeline(std::move(capturer), std::move(encoder), 60);
  runtime::Task sender =
      rt.spawn(run_frame_sender(std::move(frames), record->sink(record)), "sender");
  runtime::Task streamer = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");

  ASSERT_TRUE(
      sink.wait_for("Stream pipeline started: 64x32 @ 60fps, bitrate=2000000bps", DEADLINE));
  ASSERT_TRUE(record->wait_for_messages(2));
  sender.abort();
  ASSERT_TRUE(sender.join_for(DEADLINE));
  ASSERT_TRUE(streamer.join_for(DEADLINE));

  EXPECT_TRUE(capturer_record->destroyed);
  EXPECT_EQ(sink.count(std::string(DROPPED)), 1u);
  std::vector<std::string> lines = sink.messages(PIPELINE);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::StartsWith("Stream pipeline stopped after "));
  // What was sent are the fallback encoder's frames, in capture order.
  std::vector<std::vector<std::uint8_t>> sent = record->snapshot();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::optional<network::DataChannelMessage> m = network::decode_channel_message(sent[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<network::DataChannelMessage::VideoFrame>(m->value).frame.timestamp, i);
  }
}

TEST_F(PipelineTest, PeersKeyFrameRequestForcesTheNextEncodeOnce) {
  encode::KeyFrameTrigger trigger;
  // Asked twice while the third picture is being encoded: the fourth is forced, once.
  auto encoder = std::make_unique<ScriptedEncoder>(std::vector<ScriptedEncoder::Output>{},
                                                   [trigger](std::size_t call) mutable {
                                                     if (call == 2) {
                                                       trigger.request();
                                                       trigger.request();
                                                     }
                                                   });
  auto encoder_record = encoder->record();
  auto [pipeline, frames] = create_stream_pipeline(
      std::make_unique<ScriptedCapturer>(64, 32), std::move(encoder), 60,
      std::make_unique<ManualClock>(std::make_shared<ManualClock::Record>()));
  pipeline.key_frames = trigger;
  runtime::Task streamer = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");
  auto take_six = [&frames]() -> asio::awaitable<bool> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, DEADLINE);
    for (int i = 0; i < 6; ++i) {
      std::stop_token token = limit.token();
      runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
      if (!next.ok())
        co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(rt.block_on(take_six()));
  { auto gone = std::move(frames); }
  ASSERT_TRUE(streamer.join_for(DEADLINE));
  EXPECT_EQ(encoder_record->forced(), std::vector<std::size_t>{3});
}

// A resized screen: the first frame of each new size has the encoder resized for it, once, and
// every frame is encoded. An encoder that cannot be resized is reported once per size, and the
// frames still go to it.
TEST_F(PipelineTest, FrameOfANewSizeHasTheEncoderResizedFirst) {
  struct Case {
    bool refuse;
    std::vector<std::string> lines;  // after the start line
  };
  const Case cases[] = {
      {false,
       {"Screen size changed: 64x32 -> 32x16, rebuilding the encoder",
        "Screen size changed: 32x16 -> 64x32, rebuilding the encoder"}},
      {true,
       {"Screen size changed: 64x32 -> 32x16, rebuilding the encoder",
        "Encoder rebuild for 32x16 failed: Encoding error: refused",
        "Screen size changed: 32x16 -> 64x32, rebuilding the encoder",
        "Encoder rebuild for 64x32 failed: Encoding error: refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    sink.clear();
    std::vector<error::Result<capture::Frame>> captures;
    for (const auto& [w, h] : {std::pair{64u, 32u}, {64u, 32u}, {32u, 16u}, {32u, 16u}, {64u, 32u}})
      captures.emplace_back(ScriptedCapturer::frame(w, h, captures.size()));
    auto encoder = std::make_unique<ScriptedEncoder>();
    auto record = encoder->record();
    record->refuse_resize = c.refuse;
    auto [pipeline, frames] = create_stream_pipeline(
        std::make_unique<ScriptedCapturer>(64, 32, captures), std::move(encoder), 60,
        std::make_unique<ManualClock>(std::make_shared<ManualClock::Record>()));
    runtime::Task streamer = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");
    auto take_five = [&frames]() -> asio::awaitable<bool> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      runtime::Deadline limit(executor, DEADLINE);
      for (int i = 0; i < 5; ++i) {
        std::stop_token token = limit.token();
        runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
        if (!next.ok())
          co_return false;
      }
      co_return true;
    };
    ASSERT_TRUE(rt.block_on(take_five()));
    { auto gone = std::move(frames); }
    ASSERT_TRUE(streamer.join_for(DEADLINE));
    EXPECT_EQ(record->resizes(), (std::vector<std::string>{"32x16", "64x32"}));
    // Every scripted frame was encoded; later ones are the capturer's own, of its first size.
    const std::vector<std::uint64_t> sources = record->sources();
    ASSERT_GE(sources.size(), 5u);
    EXPECT_EQ(std::vector<std::uint64_t>(sources.begin(), sources.begin() + 5),
              (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    std::vector<std::string> lines = sink.messages(PIPELINE);
    ASSERT_GE(lines.size(), 1 + c.lines.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 1,
                                 lines.begin() + 1 + static_cast<std::ptrdiff_t>(c.lines.size())),
        c.lines);
  }
}

// What the frame sender puts on the channel, as three receivers see it: every message fits the
// receiving stack; a receiver that knows only kinds 1 to 4 gets exactly the frames that fit, byte
// for byte, as before; ours joins the pieces and gets every frame up to the size it can hold.
TEST_F(PipelineTest, FrameSenderCutsLargeFramesIntoPiecesThatOldReceiversIgnore) {
  auto record = std::make_shared<SinkRecord>();
  auto [tx, rx] = runtime::make_channel<EncodedFrame>(SENDER_QUEUE);
  auto frame = [](std::size_t size, std::uint64_t timestamp, bool keyframe) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::uint8_t>(i * 11 + timestamp + i / 509);
    return EncodedFrame{std::move(data), timestamp, keyframe};
  };
  const std::vector<EncodedFrame> frames{
      frame(715'000, 1, true),
      frame(5, 2, false),
      frame(network::MAX_CHANNEL_MESSAGE - 10, 3, false),  // the largest that fits
      frame(network::MAX_CHANNEL_MESSAGE - 9, 4, true),    // the smallest that does not
      frame(0, 5, false),                                  // a skipped picture: not sent
      frame(network::MAX_FRAME_SIZE + 1, 6, true),         // more than a viewer reassembles
      frame(70'000, 7, false),
  };
  for (const EncodedFrame& f : frames) {
    ASSERT_EQ(tx.try_send(f), runtime::TrySend::ok);
  }
  runtime::Task sender = rt.spawn(run_frame_sender(std::move(rx), record->sink(record)), "sender");
  { auto closed = std::move(tx); }
  ASSERT_TRUE(sender.join_for(DEADLINE));

  std::vector<EncodedFrame> old_receiver, new_receiver;
  std::vector<std::uint32_t> frame_ids;
  network::FrameReassembler reassembler;
  for (const std::vector<std::uint8_t>& message : record->snapshot()) {
    EXPECT_LE(message.size(), network::webrtc_peer::MAX_RECEIVE_MESSAGE);
    std::optional<network::DataChannelMessage> m = network::decode_channel_message(message);
    ASSERT_TRUE(m);
    if (auto* whole = std::get_if<network::DataChannelMessage::VideoFrame>(&m->value)) {
      old_receiver.push_back(whole->frame);
      new_receiver.push_back(whole->frame);
      EXPECT_EQ(message, network::encode_frame_message(whole->frame));
      EXPECT_FALSE(reassembler.interrupt());
    } else {
      ASSERT_EQ(message[0], 5);  // all an old receiver logs and ignores
      auto& piece = std::get<network::DataChannelMessage::VideoFramePiece>(m->value);
      if (piece.index == 0)
        frame_ids.push_back(piece.frame_id);
      network::FrameReassembler::Step step = reassembler.add(std::move(piece));
      EXPECT_FALSE(step.lost);
      if (step.frame)
        new_receiver.push_back(std::move(*step.frame));
    }
  }
  auto timestamps = [](const std::vector<EncodedFrame>& got) {
    std::vector<std::uint64_t> out;
    for (const EncodedFrame& f : got)
      out.push_back(f.timestamp);
    return out;
  };
  EXPECT_EQ(timestamps(old_receiver), (std::vector<std::uint64_t>{2, 3}));
  ASSERT_EQ(timestamps(new_receiver), (std::vector<std::uint64_t>{1, 2, 3, 4, 7}));
  for (const EncodedFrame& got : new_receiver) {
    const EncodedFrame& sent = frames[got.timestamp - 1];
    EXPECT_EQ(got.data, sent.data) << got.timestamp;
    EXPECT_EQ(got.keyframe, sent.keyframe) << got.timestamp;
  }
  EXPECT_EQ(frame_ids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(sink.messages(SESSION),
            (std::vector<std::string>{"Frame too large to send: 8388609 bytes"}));
}

// A piece that fails to go out loses its frame: the rest of its pieces are not sent.
TEST_F(PipelineTest, FailedPieceSendsNoMoreOfItsFrame) {
  auto record = std::make_shared<SinkRecord>();
  record->failing = {1};
  auto [tx, rx] = runtime::make_channel<EncodedFrame>(SENDER_QUEUE);
  ASSERT_EQ(tx.try_send(EncodedFrame{std::vector<std::uint8_t>(200'000, 1), 1, true}),
            runtime::TrySend::ok);
  ASSERT_EQ(tx.try_send(EncodedFrame{{0, 0, 0, 1, 0x41}, 2, false}), runtime::TrySend::ok);
  runtime::Task sender = rt.spawn(run_frame_sender(std::move(rx), record->sink(record)), "sender");
  { auto closed = std::move(tx); }
  ASSERT_TRUE(sender.join_for(DEADLINE));

  const std::vector<std::vector<std::uint8_t>> sent = record->snapshot();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][0], 5);
  EXPECT_EQ(sent[1][0], 5);
  EXPECT_EQ(sent[2], network::encode_frame_message(EncodedFrame{{0, 0, 0, 1, 0x41}, 2, false}));
  EXPECT_EQ(sink.messages(SESSION),
            (std::vector<std::string>{
                "Failed to send frame: Network error: Failed to send frame: channel is not open"}));
}

// A still screen: after a changed frame the capturer repeats it at every wait (200 ms here). The
// repeats are encoded while the encoder still refines the picture (its output is larger than a
// skip-only picture, or it skipped the picture), then only when the peer asks for a key frame
// or once REPEAT_INTERVAL has passed since the last queued picture.
TEST_F(PipelineTest, StillScreenIsEncodedAgainOnlyWhileRefinedThenAtTheRepeatInterval) {
  const std::vector<std::uint8_t> key(5000, 7);
  const std::vector<std::uint8_t> refining(SKIP_ONLY_PICTURE_BYTES + 1, 7);
  const std::vector<std::uint8_t> skip_only(SKIP_ONLY_PICTURE_BYTES, 7);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> outputs;  // by encode call; empty: skipped
    std::optional<std::size_t> key_frame_at;         // requested during this capture
    std::vector<std::uint64_t> encoded;              // the captures encoded, by number
    std::vector<std::size_t> forced;                 // encodes before each forced one
  };
  const Case cases[] = {
      // Captures 200 ms apart: the skip-only picture of capture 2 is followed by one 800 ms on.
      {"refined then repeated", {key, refining, skip_only}, {}, {0, 1, 2, 6, 10, 14}, {}},
      {"key frame asked for", {key, refining, skip_only}, 8, {0, 1, 2, 6, 8, 12}, {4}},
      // A picture the rate control skipped is tried again at the next capture.
      {"skipped repeat", {key, refining, skip_only, {}}, {}, {0, 1, 2, 6, 7, 11}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock::Record>();
    encode::KeyFrameTrigger trigger;
    std::vector<error::Result<capture::Frame>> captures{ScriptedCapturer::frame(8, 4, 0)};
    for (std::uint64_t i = 1; i < 40; ++i)
      captures.emplace_back(ScriptedCapturer::repeated(8, 4, i));
    auto capturer = std::make_unique<ScriptedCapturer>(
        8, 4, captures, [clock, trigger, key = c.key_frame_at](std::size_t call) mutable {
          if (call > 0)
            clock->advance(200ms);  // the capturer's wait
          if (key && call == *key)
            trigger.request();
        });
    std::vector<ScriptedEncoder::Output> outputs;
    for (const auto& data : c.outputs) {
      std::vector<EncodedFrame> list;
      if (!data.empty())
        list.push_back(EncodedFrame{data, 0, false});
      outputs.emplace_back(std::move(list));
    }
    for (std::size_t i = outputs.size(); i < 40; ++i)
      outputs.emplace_back(std::vector<EncodedFrame>{EncodedFrame{skip_only, 0, false}});
    auto encoder = std::make_unique<ScriptedEncoder>(outputs);
    auto capturer_record = capturer->record();
    auto encoder_record = encoder->record();
    auto [pipeline, frames] = create_stream_pipeline(std::move(capturer), std::move(encoder), 30,
                                                     std::make_unique<ManualClock>(clock));
    pipeline.key_frames = trigger;
    runtime::Task streamer = rt.spawn(run_stream_pipeline(std::move(pipeline)), "pipeline");
    const auto skipped =
        std::count_if(c.outputs.begin(), c.outputs.end(),
                      [](const std::vector<std::uint8_t>& d) { return d.empty(); });
    const std::size_t queued = c.encoded.size() - static_cast<std::size_t>(skipped);
    auto take = [&frames, queued]() -> asio::awaitable<bool> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      runtime::Deadline limit(executor, DEADLINE);
      for (std::size_t i = 0; i < queued; ++i) {
        std::stop_token token = limit.token();
        runtime::Recv<EncodedFrame> next = co_await frames.recv(std::move(token));
        if (!next.ok())
          co_return false;
      }
      co_return true;
    };
    ASSERT_TRUE(rt.block_on(take()));
    { auto gone = std::move(frames); }
    ASSERT_TRUE(streamer.join_for(DEADLINE));
    const std::vector<std::uint64_t> sources = encoder_record->sources();
    ASSERT_GE(sources.size(), c.encoded.size());
    EXPECT_EQ(std::vector<std::uint64_t>(sources.begin(), sources.begin() + c.encoded.size()),
              c.encoded);
    EXPECT_EQ(encoder_record->forced(), c.forced);
    // Every encoded frame went back to the capturer; those with pixels are the first and the
    // capturer's own after the script.
    EXPECT_EQ(capturer_record->given_back, sources.size());
    EXPECT_EQ(capturer_record->given_back_pixels,
              static_cast<std::size_t>(
                  std::count_if(sources.begin(), sources.end(),
                                [&](std::uint64_t s) { return s == 0 || s >= captures.size(); })));
  }
}

}  // namespace
}  // namespace remote_desktop_core::stream
