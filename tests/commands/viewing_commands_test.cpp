#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/commands/connection/viewing_commands.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/stream/frame_view.hpp"
#include "tests/commands/command_harness.hpp"
#include "tests/commands/frame_packet.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using core::decode::DecodedFrame;

DecodedFrame gradient(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  DecodedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.timestamp = 77;
  frame.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
    frame.rgba[i] = static_cast<std::uint8_t>(i / 4 % width * 255 / width);
    frame.rgba[i + 1] = shade;
    frame.rgba[i + 2] = static_cast<std::uint8_t>(i / 4 / width * 255 / height);
    frame.rgba[i + 3] = 255;
  }
  return frame;
}

class NextFrameTest : public ::testing::Test {
 protected:
  // Puts a view into the state, as start_viewing does.
  core::stream::FrameView& install_view() {
    auto slot = harness_.state().frame_view.try_lock();
    EXPECT_TRUE(slot);
    (*slot)->emplace();
    view_ = ***slot;
    return *view_;
  }

  Answer next_frame(std::uint64_t known_seq) {
    return harness_.call("next_frame", R"({"knownSeq":)" + std::to_string(known_seq) + "}");
  }

  // What next_frame must send for `frame` at JPEG quality `quality`.
  static std::vector<std::uint8_t> expected_jpeg(const DecodedFrame& frame, std::uint64_t seq,
                                                 std::uint8_t quality) {
    core::decode::FrameSnapshot snapshot{frame.rgba, frame.timestamp, frame.width, frame.height,
                                         seq};
    return core::decode::encode_jpeg(snapshot, quality).value();
  }

  CommandHarness harness_;
  std::optional<core::stream::FrameView> view_;
};

TEST_F(NextFrameTest, PacketHeaderDescribesTheJpegInside) {
  core::stream::FrameView& view = install_view();
  EXPECT_EQ(next_frame(0), Answer::bytes({})) << "no frame decoded yet";
  EXPECT_EQ(next_frame(3), Answer::bytes({})) << "no frame decoded yet";

  const DecodedFrame frame = gradient(96, 54, 10);
  view.store_decoded_frame(frame);
  const Answer answer = next_frame(0);
  ASSERT_EQ(answer.kind, Answer::Kind::bytes);
  std::optional<FramePacket> packet = read_frame_packet(answer.data);
  ASSERT_TRUE(packet);
  EXPECT_EQ(answer.data.size(), 16 + packet->jpeg.size());
  EXPECT_EQ(packet->seq, 1u);
  EXPECT_EQ(packet->width, 96u);
  EXPECT_EQ(packet->height, 54u);
  EXPECT_EQ(packet->jpeg_width, 96);
  EXPECT_EQ(packet->jpeg_height, 54);
  EXPECT_EQ(packet->jpeg, expected_jpeg(frame, 1, 75));
}

// Only a knownSeq equal to the counter means "nothing new"; any other number, larger ones
// included, gets the newest frame under the current number.
TEST_F(NextFrameTest, OnlyTheCurrentNumberMeansNothingNew) {
  core::stream::FrameView& view = install_view();
  view.store_decoded_frame(gradient(32, 16, 1));
  view.store_decoded_frame(gradient(32, 16, 2));
  const struct {
    std::uint64_t known_seq;
    bool frame;
  } cases[] = {{2, false}, {0, true}, {1, true}, {3, true}, {18446744073709551615u, true}};
  for (const auto& c : cases) {
    const Answer answer = next_frame(c.known_seq);
    ASSERT_EQ(answer.kind, Answer::Kind::bytes) << c.known_seq;
    if (!c.frame) {
      EXPECT_TRUE(answer.data.empty()) << c.known_seq;
      continue;
    }
    ASSERT_GT(answer.data.size(), 16u) << c.known_seq;
    EXPECT_EQ(read_le<std::uint64_t>(answer.data, 0), 2u) << c.known_seq;
    EXPECT_EQ(std::vector<std::uint8_t>(answer.data.begin() + 16, answer.data.end()),
              expected_jpeg(gradient(32, 16, 2), 2, 75));
  }
}

TEST_F(NextFrameTest, QualityLevelChoosesTheJpegQuality) {
  core::stream::FrameView& view = install_view();
  const DecodedFrame frame = gradient(64, 40, 200);
  view.store_decoded_frame(frame);
  const struct {
    std::uint32_t level;
    std::uint8_t jpeg_quality;
  } cases[] = {{0, 55}, {1, 75}, {2, 90}, {3, 75}, {7, 75}};
  for (const auto& c : cases) {
    harness_.state().quality = c.level;
    const Answer answer = next_frame(0);
    ASSERT_EQ(answer.kind, Answer::Kind::bytes);
    ASSERT_GT(answer.data.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.data.begin() + 16, answer.data.end()),
              expected_jpeg(frame, 1, c.jpeg_quality))
        << "level " << c.level;
  }
  // Through set_quality as the page would.
  EXPECT_EQ(harness_.call("set_quality", R"({"quality":0})"), Answer::json("null"));
  const Answer low = next_frame(0);
  EXPECT_EQ(std::vector<std::uint8_t>(low.data.begin() + 16, low.data.end()),
            expected_jpeg(frame, 1, 55));
}

TEST_F(NextFrameTest, JpegFailureIsADecodingError) {
  core::stream::FrameView& view = install_view();
  DecodedFrame broken;  // no pixels at all
  view.store_decoded_frame(broken);
  const Answer answer = next_frame(0);
  EXPECT_EQ(answer.kind, Answer::Kind::reject);
  EXPECT_TRUE(answer.text.starts_with("Decoding error: JPEG: ")) << answer;
  // The view is untouched: the same frame fails again.
  EXPECT_EQ(next_frame(0).kind, Answer::Kind::reject);
  view.store_decoded_frame(gradient(8, 8, 0));
  EXPECT_EQ(next_frame(1).kind, Answer::Kind::bytes);
}

// A call that finds nothing new is held back until a newer picture is stored, and answered with
// it; one that finds nothing new for the whole hold gets the empty body, and so does one whose
// view goes while it waits.
TEST_F(NextFrameTest, NothingNewIsHeldBackUntilAPictureComes) {
  using namespace std::chrono_literals;
  core::stream::FrameView& view = install_view();
  view.store_decoded_frame(gradient(32, 16, 1));
  const auto ask = [&](std::uint64_t known_seq, std::chrono::milliseconds hold) {
    auto answer = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
    core::runtime::spawn(
        harness_.runtime().executor(),
        [](state::AppState& state, std::uint64_t seq, connection::NextFrameWait wait,
           std::shared_ptr<std::promise<std::vector<std::uint8_t>>> out)
            -> boost::asio::awaitable<void> {
          auto result = co_await connection::next_frame(state, seq, wait);
          out->set_value(result ? std::move(*result) : std::vector<std::uint8_t>{0xEE});
        }(harness_.state(), known_seq, {hold, 1ms}, answer));
    return answer->get_future();
  };

  auto held = ask(1, remote_desktop_tests::EVENT_DEADLINE);
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout) << "nothing new was answered";
  view.store_decoded_frame(gradient(32, 16, 2));
  ASSERT_EQ(held.wait_for(remote_desktop_tests::EVENT_DEADLINE), std::future_status::ready);
  const std::vector<std::uint8_t> body = held.get();
  ASSERT_GT(body.size(), 16u);
  EXPECT_EQ(read_le<std::uint64_t>(body, 0), 2u);

  auto empty = ask(2, 20ms);
  ASSERT_EQ(empty.wait_for(remote_desktop_tests::EVENT_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(empty.get().empty());

  auto dropped = ask(2, remote_desktop_tests::EVENT_DEADLINE);
  EXPECT_EQ(harness_.call("disconnect"), Answer::json("null"));
  ASSERT_EQ(dropped.wait_for(remote_desktop_tests::EVENT_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(dropped.get().empty());
}

// next_frame keeps its JPEG encoder with the view between answers; the encoder's buffers fit the
// view's pictures (at 4K, 33 MB of converted RGBA and a 50 MB output buffer), so they go when the
// view ends, not with the process.
TEST_F(NextFrameTest, TheKeptEncoderGoesWhenTheViewEnds) {
  install_view().store_decoded_frame(gradient(64, 32, 0));
  ASSERT_GT(next_frame(0).data.size(), 16u);
  std::unique_ptr<core::decode::JpegEncoder> kept = view_->take_jpeg_encoder();
  EXPECT_NE(kept, nullptr) << "not kept between answers";
  view_->give_back_jpeg_encoder(std::move(kept));
  ASSERT_GT(next_frame(0).data.size(), 16u) << "with the kept encoder";
  EXPECT_EQ(harness_.call("disconnect"), Answer::json("null"));
  EXPECT_EQ(view_->take_jpeg_encoder(), nullptr) << "kept after the view ended";
}

TEST_F(NextFrameTest, DisconnectDropsTheView) {
  install_view().store_decoded_frame(gradient(8, 8, 0));
  ASSERT_GT(next_frame(0).data.size(), 16u);
  EXPECT_EQ(harness_.call("disconnect"), Answer::json("null"));
  EXPECT_EQ(next_frame(0), Answer::bytes({}));
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
