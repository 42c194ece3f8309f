#include "remote_desktop_core/stream/frame_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace remote_desktop_core::stream {
namespace {

// A tiny picture whose every byte and timestamp carry its number.
decode::DecodedFrame picture(std::uint64_t n) {
  return decode::DecodedFrame{std::vector<std::uint8_t>(2 * 1 * 4, static_cast<std::uint8_t>(n)), n,
                              2, 1};
}

TEST(FrameViewTest, EmptyUntilTheFirstPicture) {
  FrameView view;
  EXPECT_FALSE(view.latest_frame());
  EXPECT_EQ(view.current_seq(), 0u);
  view.store_decoded_frame(picture(7));
  EXPECT_EQ(view.current_seq(), 1u);
  const auto snapshot = view.latest_frame();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->rgba, std::vector<std::uint8_t>(8, 7));
  EXPECT_EQ(snapshot->timestamp, 7u);
  EXPECT_EQ(snapshot->width, 2u);
  EXPECT_EQ(snapshot->height, 1u);
  EXPECT_EQ(snapshot->seq, 1u);
}

TEST(FrameViewTest, OnlyTheNewestPictureIsKept) {
  FrameView view;
  for (std::uint64_t n = 1; n <= 3; ++n)
    view.store_decoded_frame(picture(n));
  const auto snapshot = view.latest_frame();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->timestamp, 3u);
  EXPECT_EQ(snapshot->seq, 3u);
  // A snapshot is a copy: polling again gives the same picture and number.
  const auto again = view.latest_frame();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rgba, snapshot->rgba);
  EXPECT_EQ(again->seq, 3u);
}

TEST(FrameViewTest, CopiesShareSlotAndCounter) {
  FrameView reader;
  FrameView writer = reader;
  writer.store_decoded_frame(picture(5));
  EXPECT_EQ(reader.current_seq(), 1u);
  ASSERT_TRUE(reader.latest_frame());
  EXPECT_EQ(reader.latest_frame()->timestamp, 5u);
  { FrameView dropped = reader; }
  writer.store_decoded_frame(picture(6));
  EXPECT_EQ(reader.latest_frame()->timestamp, 6u);
}

// A picture of 2 × 2 pixels held as planes, every sample and its timestamp carrying `n`.
decode::DecodedFrame planes_picture(std::uint64_t n) {
  decode::DecodedFrame frame;
  frame.width = 2;
  frame.height = 2;
  frame.timestamp = n;
  frame.planes.y.assign(4, static_cast<std::uint8_t>(n));
  frame.planes.u.assign(1, static_cast<std::uint8_t>(n));
  frame.planes.v.assign(1, static_cast<std::uint8_t>(n));
  return frame;
}

// A replaced picture's planes go back to the writer only once its last reader is done with it,
// so that the decode task can write the next picture into them. A picture written as RGBA
// leaves nothing behind: nothing would write into it.
TEST(FrameViewTest, ReplacedPicturePlanesReturnOnceNobodyReadsThem) {
  FrameView view;
  EXPECT_EQ(view.take_planes().y.capacity(), 0u);
  view.store_decoded_frame(planes_picture(1));
  auto read = view.latest();
  ASSERT_TRUE(read);
  const std::uint8_t* first = read->frame->planes.y.data();
  view.store_decoded_frame(planes_picture(2));
  EXPECT_EQ(view.take_planes().y.capacity(), 0u) << "handed out while a reader holds it";
  EXPECT_EQ(read->frame->planes.y, std::vector<std::uint8_t>(4, 1));
  read.reset();
  const decode::I420Planes spare = view.take_planes();
  EXPECT_EQ(spare.y.data(), first);
  EXPECT_EQ(view.take_planes().y.capacity(), 0u);
  EXPECT_EQ(view.latest()->frame->timestamp, 2u);

  view.store_decoded_frame(picture(3));
  EXPECT_NE(view.take_planes().y.capacity(), 0u) << "the second picture's";
  view.store_decoded_frame(picture(4));
  EXPECT_EQ(view.take_planes().y.capacity(), 0u) << "from a picture written as RGBA";
}

// A picture held as planes is read as RGBA through latest_frame, converted as i420_to_rgba does;
// its planes' buffers go back to the writer like an RGBA buffer.
TEST(FrameViewTest, PictureHeldAsPlanesIsConvertedWhenReadAndItsPlanesReturn) {
  // 2 × 2 pixels of BT.601 studio range: white, black, and mid grey twice; neutral chroma.
  decode::DecodedFrame frame;
  frame.width = 2;
  frame.height = 2;
  frame.timestamp = 7;
  frame.planes.y = {235, 16, 126, 126};
  frame.planes.u = {128};
  frame.planes.v = {128};
  const std::uint8_t* y_buffer = frame.planes.y.data();
  FrameView view;
  view.store_decoded_frame(std::move(frame));
  const auto snapshot = view.latest_frame();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->timestamp, 7u);
  EXPECT_EQ(snapshot->rgba, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 255, 128, 128,
                                                       128, 255, 128, 128, 128, 255}));
  EXPECT_EQ(view.take_planes().y.capacity(), 0u) << "the stored picture's planes are in use";
  view.store_decoded_frame(picture(2));
  const decode::I420Planes spare = view.take_planes();
  EXPECT_EQ(spare.y.data(), y_buffer);
  EXPECT_EQ(view.take_planes().y.capacity(), 0u);
}

// The reader's JPEG encoder is kept with the view between answers, one reader at a time. Once
// the view is closed, what served only the next pictures and answers (the kept encoder, the
// spare planes, together some 100 MB at 4K) is gone, whoever still holds a copy, and is not
// kept again; the stored picture stays readable.
TEST(FrameViewTest, ClosingDropsTheKeptEncoderAndTheSpareBuffers) {
  FrameView view;
  FrameView reader = view;
  EXPECT_EQ(reader.take_jpeg_encoder(), nullptr) << "none before the first answer";
  auto encoder = std::make_unique<decode::JpegEncoder>();
  const decode::JpegEncoder* first = encoder.get();
  reader.give_back_jpeg_encoder(std::move(encoder));
  encoder = reader.take_jpeg_encoder();
  EXPECT_EQ(encoder.get(), first);
  EXPECT_EQ(reader.take_jpeg_encoder(), nullptr) << "a second reader makes its own meanwhile";
  reader.give_back_jpeg_encoder(std::move(encoder));

  view.store_decoded_frame(planes_picture(1));
  view.store_decoded_frame(planes_picture(2));  // the first picture's planes are the spare
  auto held = view.latest();
  view.store_decoded_frame(planes_picture(3));  // the second is replaced while a reader holds it
  view.close();
  EXPECT_EQ(reader.take_jpeg_encoder(), nullptr);
  EXPECT_EQ(view.take_planes().y.capacity(), 0u);
  held.reset();
  EXPECT_EQ(view.take_planes().y.capacity(), 0u) << "a picture released after the close";
  reader.give_back_jpeg_encoder(std::make_unique<decode::JpegEncoder>());
  EXPECT_EQ(reader.take_jpeg_encoder(), nullptr) << "given back after the close";
  ASSERT_TRUE(reader.latest());
  EXPECT_EQ(reader.latest()->frame->timestamp, 3u);
}

// The n-th picture stored carries n. While one thread stores and others poll, every snapshot's
// picture is at least as new as its number, pictures are never torn, and neither the numbers
// nor the pictures a poller sees go backwards: for copies, and for shared pictures read while
// the writer writes each new picture into the buffers handed back, as the decode task does.
TEST(FrameViewTest, SnapshotIsNeverOlderThanItsSeq) {
  constexpr std::uint64_t PICTURES = 20000;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "copied");
    FrameView view;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> violations{0}, polls{0};
    auto poll = [&] {
      std::uint64_t last_seq = 0, last_picture = 0;
      while (!done.load()) {
        std::uint64_t seq = 0, n = 0;
        bool ok = true;
        if (shared) {
          const auto latest = view.latest();
          polls.fetch_add(1);
          if (!latest)
            continue;
          seq = latest->seq;
          n = latest->frame->timestamp;
          for (const auto* plane :
               {&latest->frame->planes.y, &latest->frame->planes.u, &latest->frame->planes.v}) {
            for (std::uint8_t byte : *plane)
              ok = ok && byte == static_cast<std::uint8_t>(n);
          }
        } else {
          const auto snapshot = view.latest_frame();
          polls.fetch_add(1);
          if (!snapshot)
            continue;
          seq = snapshot->seq;
          n = snapshot->timestamp;
          for (std::uint8_t byte : snapshot->rgba)
            ok = ok && byte == static_cast<std::uint8_t>(n);
        }
        ok = ok && n >= seq && seq >= last_seq && n >= last_picture;
        if (!ok)
          violations.fetch_add(1);
        last_seq = seq;
        last_picture = n;
      }
    };
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i)
      pollers.emplace_back(poll);
    FrameView writer = view;
    while (polls.load() < 3)
      std::this_thread::yield();  // every poller is running
    for (std::uint64_t n = 1; n <= PICTURES; ++n) {
      decode::DecodedFrame next{{}, n, 64, 16};
      if (shared) {
        next.planes = writer.take_planes();
        next.planes.y.assign(64 * 16, static_cast<std::uint8_t>(n));
        next.planes.u.assign(32 * 8, static_cast<std::uint8_t>(n));
        next.planes.v.assign(32 * 8, static_cast<std::uint8_t>(n));
      } else {
        next.rgba.assign(64 * 16 * 4, static_cast<std::uint8_t>(n));
      }
      writer.store_decoded_frame(std::move(next));
    }
    done.store(true);
    for (auto& t : pollers)
      t.join();
    EXPECT_EQ(violations.load(), 0u);
    EXPECT_GT(polls.load(), 0u);
    EXPECT_EQ(view.current_seq(), PICTURES);
    EXPECT_EQ(view.latest_frame()->timestamp, PICTURES);
  }
}

}  // namespace
}  // namespace remote_desktop_core::stream
