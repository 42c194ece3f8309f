#include "remote_desktop_core/stream/decode_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "remote_desktop_core/decode/key_frame_wait.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::stream {
namespace {

using namespace std::chrono_literals;
using encode::EncodedFrame;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr std::string_view TARGET = "remote_desktop_core::stream::view";
constexpr auto DEADLINE = EVENT_DEADLINE;

// What the scripted decoder was given, shared with the test thread.
struct CallLog {
  struct Call {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp;
    bool converted;  // given a frame to write the picture into
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  bool held = true;  // 'W' packets wait while this holds
  int waiting = 0;   // 'W' packets that have started waiting

  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return waiting >= n; });
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    changed.notify_all();
  }

  // The task stores a picture before it takes the next packet: once the decoder has seen n
  // packets, everything before the n-th is stored.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return calls.size() >= n; });
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Decodes by the first byte of each packet: 'P' a picture of data[1] × data[2] pixels, 'W' the
// same once the log is released, 'U' a picture equal to the last one written, 'N' nothing (held
// back or undecodable), 'E' an error.
class ScriptedDecoder final : public decode::VideoDecoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  error::Result<std::optional<decode::DecodedFrame>> decode_packet(std::span<const std::uint8_t>,
                                                                   std::uint64_t) override {
    ADD_FAILURE() << "the decode task decodes through decode_into";
    return std::optional<decode::DecodedFrame>{};
  }

  error::Result<decode::DecodeOutcome> decode_into(std::span<const std::uint8_t> data,
                                                   std::uint64_t timestamp,
                                                   decode::DecodedFrame* into) override {
    if (data[0] == 'W') {
      std::unique_lock lock(log_->mutex);
      ++log_->waiting;
      log_->changed.notify_all();
      log_->changed.wait(lock, [&] { return !log_->held; });
    }
    {
      std::lock_guard lock(log_->mutex);
      log_->calls.push_back({{data.begin(), data.end()}, timestamp, into != nullptr});
    }
    log_->changed.notify_all();
    using Kind = decode::DecodeOutcome::Kind;
    if (data[0] == 'E')
      return error::CoreError::decoding("broken picture");
    if (data[0] == 'N')
      return decode::DecodeOutcome{};
    const std::uint32_t w = data[1], h = data[2];
    if (data[0] == 'U')
      return decode::DecodeOutcome{Kind::unchanged, w, h};
    if (into != nullptr) {
      into->rgba.assign(std::size_t{w} * h * 4, static_cast<std::uint8_t>(timestamp));
      into->timestamp = timestamp;
      into->width = w;
      into->height = h;
    }
    return decode::DecodeOutcome{Kind::picture, w, h};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

EncodedFrame packet(char kind, std::uint64_t timestamp, std::uint8_t w = 0, std::uint8_t h = 0,
                    bool keyframe = false) {
  return EncodedFrame{{static_cast<std::uint8_t>(kind), w, h}, timestamp, keyframe};
}

struct DecodeTaskTest : testing::Test {
  log::CaptureSink sink;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();

  // `queued` are in the queue before the task starts.
  auto start(std::span<const EncodedFrame> queued = {}) {
    auto [tx, rx] = runtime::make_channel<EncodedFrame>(64);
    for (const auto& f : queued)
      EXPECT_EQ(tx.try_send(f), runtime::TrySend::ok);
    auto [view, task] =
        start_frame_view(rt.executor(), std::move(rx), std::make_unique<ScriptedDecoder>(calls));
    return std::tuple{std::move(tx), std::move(view), std::move(task)};
  }
  std::vector<std::uint64_t> converted() {
    std::vector<std::uint64_t> out;
    for (const CallLog::Call& call : calls->snapshot()) {
      if (call.converted && (call.data[0] == 'P' || call.data[0] == 'W'))
        out.push_back(call.timestamp);
    }
    return out;
  }
  std::vector<std::string> lines() const { return sink.messages(TARGET); }

  // Runs `frames`, queued before the task starts, through a task that can ask for key frames, to
  // the end of the queue.
  struct Asked {
    FrameView view;
    std::vector<std::uint64_t> given;  // timestamps of the packets the decoder saw
    int requests = 0;
  };
  Asked run_asking(std::span<const EncodedFrame> frames) {
    auto [tx, rx] = runtime::make_channel<EncodedFrame>(64);
    for (const auto& f : frames)
      EXPECT_EQ(tx.try_send(f), runtime::TrySend::ok);
    { auto gone = std::move(tx); }
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto [view, task] =
        start_frame_view(rt.executor(), std::move(rx), std::make_unique<ScriptedDecoder>(calls),
                         [asked] { ++*asked; });
    EXPECT_TRUE(task.join_for(DEADLINE));
    Asked out{std::move(view), {}, asked->load()};
    for (const CallLog::Call& call : calls->snapshot())
      out.given.push_back(call.timestamp);
    return out;
  }
};

// Every packet is decoded, but of the pictures that were queued together only the last one is
// converted and stored: the others would have been replaced before anyone saw them.
TEST_F(DecodeTaskTest, CountsPicturesAndReportsAtTheEnd) {
  // Five pictures among packets that give nothing or fail; the keyframe flag plays no part.
  const EncodedFrame frames[] = {packet('N', 1),       packet('P', 2, 4, 2, true),
                                 packet('E', 3),       packet('P', 4, 3, 3),
                                 packet('N', 5),       packet('P', 6, 3, 3),
                                 packet('P', 7, 3, 3), packet('E', 8, 0, 0, true),
                                 packet('P', 9, 2, 2)};
  auto [tx, view, task] = start(frames);
  { auto gone = std::move(tx); }  // every sender gone: the task drains and ends

  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Первый кадр декодирован: 4x2",
                         "Ошибка декодирования: Decoding error: broken picture",
                         "Ошибка декодирования: Decoding error: broken picture",
                         "Приём видео завершён, декодировано кадров: 5",
                     }));
  const auto levels = sink.lines();
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0].level, log::Level::info);
  EXPECT_EQ(levels[1].level, log::Level::error);
  EXPECT_EQ(levels[3].level, log::Level::info);

  // The view outlives the task and holds the fifth picture, the only one stored.
  EXPECT_EQ(view.current_seq(), 1u);
  const auto last = view.latest_frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->timestamp, 9u);
  EXPECT_EQ(last->width, 2u);
  EXPECT_EQ(last->seq, 1u);
  EXPECT_EQ(last->rgba, std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(converted(), std::vector<std::uint64_t>{9});

  const auto seen = calls->snapshot();
  ASSERT_EQ(seen.size(), std::size(frames));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].data, frames[i].data);
    EXPECT_EQ(seen[i].timestamp, frames[i].timestamp);
  }
}

// Frames that queue up while a picture is being decoded (a slow machine) are all decoded, but
// only the newest is converted and stored, so the view jumps to it instead of working through
// pictures that are already out of date.
TEST_F(DecodeTaskTest, NewestQueuedPictureWins) {
  auto [tx, view, task] = start();
  ASSERT_EQ(tx.try_send(packet('W', 1, 1, 1)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_waiting(1));
  for (std::uint64_t t = 2; t <= 4; ++t)
    ASSERT_EQ(tx.try_send(packet('P', t, 1, 1)), runtime::TrySend::ok);
  calls->release();
  ASSERT_TRUE(calls->wait_for_calls(4));
  ASSERT_EQ(tx.try_send(packet('N', 5)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(5));  // the fourth picture is stored
  const auto shown = view.latest_frame();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->timestamp, 4u);
  EXPECT_EQ(shown->seq, 2u);
  // The first was the newest when its decoding began.
  EXPECT_EQ(converted(), (std::vector<std::uint64_t>{1, 4}));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(sink.count("Первый кадр декодирован: 1x1"), 1u);
  EXPECT_EQ(sink.count("Приём видео завершён, декодировано кадров: 4"), 1u);
}

// A picture equal to the stored one (a still screen) is counted but not stored: the number stays,
// so that the page is given no new image of it.
TEST_F(DecodeTaskTest, UnchangedPictureKeepsTheNumber) {
  auto [tx, view, task] = start();
  ASSERT_EQ(tx.try_send(packet('P', 1, 2, 2)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(1));
  ASSERT_EQ(tx.try_send(packet('U', 2, 2, 2)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(2));
  ASSERT_EQ(tx.try_send(packet('N', 3)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(3));
  EXPECT_EQ(view.current_seq(), 1u);
  EXPECT_EQ(view.latest_frame()->timestamp, 1u);
  ASSERT_EQ(tx.try_send(packet('P', 4, 2, 2)), runtime::TrySend::ok);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(view.current_seq(), 2u);
  EXPECT_EQ(view.latest_frame()->timestamp, 4u);
  EXPECT_EQ(sink.count("Приём видео завершён, декодировано кадров: 3"), 1u);
}

TEST_F(DecodeTaskTest, AbortEndsTheTaskWithoutTheEndLine) {
  auto [tx, view, task] = start();
  ASSERT_EQ(tx.try_send(packet('P', 1, 2, 2)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(1));
  ASSERT_EQ(tx.try_send(packet('N', 2)), runtime::TrySend::ok);
  ASSERT_TRUE(calls->wait_for_calls(2));  // the picture is stored, the task waits for more
  task.abort();
  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(lines(), std::vector<std::string>{"Первый кадр декодирован: 2x2"});
  // The receiving end went with the task: the senders now find the queue closed.
  EXPECT_EQ(tx.try_send(packet('P', 2, 2, 2)), runtime::TrySend::closed);
  EXPECT_EQ(view.current_seq(), 1u);
  EXPECT_EQ(view.latest_frame()->timestamp, 1u);
}

// However the task ends, the view is closed as it ends: the reader's kept JPEG encoder, whose
// buffers fit the stream's pictures, goes then, and one given back later is not kept.
TEST_F(DecodeTaskTest, TheTaskClosesTheViewAsItEnds) {
  for (const bool aborted : {false, true}) {
    SCOPED_TRACE(aborted ? "aborted" : "queue closed");
    auto [tx, view, task] = start();
    ASSERT_EQ(tx.try_send(packet('P', 1, 2, 2)), runtime::TrySend::ok);
    ASSERT_TRUE(calls->wait_for_calls(1));
    view.give_back_jpeg_encoder(std::make_unique<decode::JpegEncoder>());
    if (aborted) {
      task.abort();
    } else {
      auto gone = std::move(tx);
    }
    ASSERT_TRUE(task.join_for(DEADLINE));
    EXPECT_EQ(view.take_jpeg_encoder(), nullptr);
    view.give_back_jpeg_encoder(std::make_unique<decode::JpegEncoder>());
    EXPECT_EQ(view.take_jpeg_encoder(), nullptr);
    EXPECT_EQ(view.latest_frame()->timestamp, 1u) << "the last picture stays readable";
    calls->calls.clear();
  }
}

TEST_F(DecodeTaskTest, ClosedBeforeAnyPicture) {
  auto [tx, view, task] = start();
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.join_for(DEADLINE));
  EXPECT_EQ(lines(), std::vector<std::string>{"Приём видео завершён, декодировано кадров: 0"});
  EXPECT_FALSE(view.latest_frame());
}

// Given someone to ask, a picture that does not decode (an error, or a packet that gives
// nothing) asks for a key frame, and the frames after it, which refer to the missing picture,
// are not decoded until the key frame comes.
TEST_F(DecodeTaskTest, UndecodablePictureAsksForAKeyFrameAndSkipsUpToIt) {
  const EncodedFrame frames[] = {
      packet('P', 1, 2, 2, true), packet('E', 2), packet('P', 3, 2, 2), packet('N', 4),
      packet('P', 5, 2, 2, true), packet('N', 6), packet('P', 7, 2, 2), packet('P', 8, 2, 2, true),
      packet('P', 9, 2, 2)};
  const Asked run = run_asking(frames);
  EXPECT_EQ(run.given, (std::vector<std::uint64_t>{1, 2, 5, 6, 8, 9}));
  EXPECT_EQ(run.requests, 2);
  EXPECT_EQ(run.view.current_seq(), 1u);  // everything was queued: only the last is stored
  EXPECT_EQ(run.view.latest_frame()->timestamp, 9u);
}

// A sharing side that never answers a request must not freeze the view: after the wait has run
// out (in the frames' own time) the frames are decoded as they come, and later losses skip
// nothing until a key frame shows that the peer answers.
TEST_F(DecodeTaskTest, KeyFrameWaitRunsOutForAPeerThatNeverAnswers) {
  const std::uint64_t wait = decode::KEY_FRAME_WAIT_MS;
  const EncodedFrame frames[] = {
      packet('P', 1, 2, 2, true),    packet('E', 100),
      packet('P', 200, 2, 2),  // the wait is timed from here
      packet('P', 199 + wait, 2, 2), packet('P', 200 + wait, 2, 2),
      packet('E', 300 + wait),  // asks, skips nothing
      packet('P', 400 + wait, 2, 2), packet('P', 500 + wait, 2, 2, true),
      packet('E', 600 + wait),  // the peer answers after all: skipping again
      packet('P', 700 + wait, 2, 2), packet('P', 800 + wait, 2, 2, true)};
  const Asked run = run_asking(frames);
  EXPECT_EQ(run.given, (std::vector<std::uint64_t>{1, 100, 200 + wait, 300 + wait, 400 + wait,
                                                   500 + wait, 600 + wait, 800 + wait}));
  EXPECT_EQ(run.requests, 3);
  EXPECT_EQ(run.view.latest_frame()->timestamp, 800 + wait);
}

}  // namespace
}  // namespace remote_desktop_core::stream
