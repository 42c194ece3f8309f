#include "remote_desktop_core/network/frame_reassembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/network/channel_codec.hpp"

namespace remote_desktop_core::network {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Piece = DataChannelMessage::VideoFramePiece;

// Pieces as the sender cuts them: frame `id` of `size` bytes, each byte telling its offset and
// frame, in pieces of `payload` bytes.
Bytes content(std::uint32_t id, std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(i * 13 + id * 101 + i / 256);
  return data;
}
std::vector<Piece> cut(std::uint32_t id, std::size_t size, std::size_t payload, bool keyframe) {
  const Bytes data = content(id, size);
  const std::size_t count = (size + payload - 1) / payload;
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = std::min(size, (i + 1) * payload);
    pieces.push_back(Piece{id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                           keyframe, 1000u + id, static_cast<std::uint32_t>(size),
                           Bytes(data.begin() + i * payload, data.begin() + end)});
  }
  return pieces;
}

// One received message: a piece, or a whole kind 1 frame.
struct Event {
  std::optional<Piece> piece;
};
Event whole() {
  return Event{};
}
Event of(Piece p) {
  return Event{std::move(p)};
}
template <typename F>
Event changed(Piece p, F change) {
  change(p);
  return Event{std::move(p)};
}

// What one message gave: 'c' the frame completed, 'l' a picture lost, '.' neither, 'b' both
// (a frame in progress lost and this piece completed another, impossible with count >= 2).
char outcome(const FrameReassembler::Step& step) {
  if (step.frame)
    return step.lost ? 'b' : 'c';
  return step.lost ? 'l' : '.';
}

TEST(FrameReassembler, JoinsOrderedPiecesAndLosesTheFrameOnAnythingElse) {
  const std::vector<Piece> a = cut(1, 10, 4, true);  // 4 + 4 + 2
  const std::vector<Piece> b = cut(2, 8, 4, false);  // 4 + 4
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string outcomes;
    std::vector<std::uint32_t> completed;  // frame ids, in order
  };
  const Case cases[] = {
      {"one frame", {of(a[0]), of(a[1]), of(a[2])}, "..c", {1}},
      {"two frames back to back",
       {of(a[0]), of(a[1]), of(a[2]), of(b[0]), of(b[1])},
       "..c.c",
       {1, 2}},
      {"whole frames around a pieced one", {whole(), of(b[0]), of(b[1]), whole()}, "..c.", {2}},
      {"missing middle piece", {of(a[0]), of(a[2])}, ".l", {}},
      {"missing first piece", {of(a[1]), of(a[2])}, "ll", {}},
      {"missing last piece, next frame starts",
       {of(a[0]), of(a[1]), of(b[0]), of(b[1])},
       "..lc",
       {2}},
      {"missing last piece, whole frame cuts in", {of(a[0]), of(a[1]), whole()}, "..l", {}},
      {"duplicate piece", {of(a[0]), of(a[1]), of(a[1]), of(a[2])}, "..ll", {}},
      {"duplicate first piece restarts", {of(a[0]), of(a[0]), of(a[1]), of(a[2])}, ".l.c", {1}},
      {"duplicate after completion", {of(b[0]), of(b[1]), of(b[1])}, ".cl", {2}},
      {"piece of another frame", {of(a[0]), of(b[1])}, ".l", {}},
      {"changed timestamp",
       {of(a[0]), changed(a[1], [](Piece& p) { p.timestamp += 1; }), of(a[2])},
       ".ll",
       {}},
      {"changed keyframe flag",
       {of(a[0]), changed(a[1], [](Piece& p) { p.keyframe = false; })},
       ".l",
       {}},
      {"changed count", {of(a[0]), changed(a[1], [](Piece& p) { p.count = 2; })}, ".l", {}},
      {"changed total", {of(a[0]), changed(a[1], [](Piece& p) { p.total_size = 8; })}, ".l", {}},
      {"pieces beyond the total",
       {of(a[0]), changed(a[1], [](Piece& p) { p.data.resize(7); })},
       ".l",
       {}},
      {"pieces short of the total",
       {of(a[0]), of(a[1]), changed(a[2], [](Piece& p) { p.data.resize(1); })},
       "..l",
       {}},
      {"a loss does not spoil the next frame",
       {of(a[0]), of(a[2]), of(b[0]), of(b[1])},
       ".l.c",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReassembler reassembler;
    std::string outcomes;
    std::vector<std::uint32_t> completed;
    for (const Event& e : c.events) {
      if (!e.piece) {
        outcomes += reassembler.interrupt() ? 'l' : '.';
        continue;
      }
      FrameReassembler::Step step = reassembler.add(*e.piece);
      outcomes += outcome(step);
      if (step.frame) {
        const std::uint32_t id = static_cast<std::uint32_t>(step.frame->timestamp - 1000);
        completed.push_back(id);
        const Bytes expected = content(id, e.piece->total_size);
        EXPECT_EQ(step.frame->data, expected);
        EXPECT_EQ(step.frame->keyframe, e.piece->keyframe);
      }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(reassembler.buffered(), 0u);
  }
}

// A hostile sharer cannot make the viewer hold more than one frame of at most MAX_FRAME_SIZE.
TEST(FrameReassembler, HoldsAtMostTheAnnouncedSizeOfOneFrame) {
  FrameReassembler reassembler;
  Piece first{
      9, 0, 3, false, 0, static_cast<std::uint32_t>(MAX_FRAME_SIZE), Bytes(MAX_FRAME_SIZE / 2)};
  EXPECT_EQ(outcome(reassembler.add(first)), '.');
  EXPECT_EQ(reassembler.buffered(), MAX_FRAME_SIZE / 2);
  Piece second = first;
  second.index = 1;
  second.data.assign(MAX_FRAME_SIZE / 2 + 1, 0);
  EXPECT_EQ(outcome(reassembler.add(second)), 'l');
  EXPECT_EQ(reassembler.buffered(), 0u);

  // A new frame id starting over drops what was held before.
  EXPECT_EQ(outcome(reassembler.add(first)), '.');
  Piece other = first;
  other.frame_id = 10;
  other.data.assign(10, 0);
  EXPECT_EQ(outcome(reassembler.add(other)), 'l');
  EXPECT_EQ(reassembler.buffered(), 10u);
}

}  // namespace
}  // namespace remote_desktop_core::network
