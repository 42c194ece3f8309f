#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/commands/connection/environment.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/decode/frame_snapshot.hpp"

namespace remote_desktop_app::commands::connection {

// The body of next_frame: seq (u64), width and height (u32 each), little-endian, then one
// JPEG image to the end.
inline constexpr std::size_t FRAME_PACKET_HEADER_SIZE = 16;

// The JPEG quality (1..100) of a quality level: 0 → 55, 1 → 75, 2 → 90, any other → 75.
std::uint8_t jpeg_quality(std::uint32_t level);

// The FramePacket of a picture's number and size around `jpeg`, allocated once at its size.
std::vector<std::uint8_t> frame_packet(std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& jpeg);
std::vector<std::uint8_t> frame_packet(const remote_desktop_core::decode::FrameSnapshot& frame,
                                       const std::vector<std::uint8_t>& jpeg);

// Connects to `peer_id`'s shared screen as the viewer, with `password` (both used exactly as
// sent): opens a fresh signaling connection, runs the viewing flow and starts the decode task
// that feeds a new frame view, all with the manager locked. Answers "Viewing". A failure after
// the flow has stored its session ends that session before answering, so that the sharing side
// does not stream into a session nobody reads.
boost::asio::awaitable<CommandResult<std::string>> start_viewing(const Environment& env,
                                                                 std::string peer_id,
                                                                 std::string password);

// How long next_frame waits for a picture newer than the page's, and how often it looks whether
// the view it waits on is still the state's. Every answer costs both the window's and the web
// engine's processes a turn: on a still screen, the hold sets how often that happens.
struct NextFrameWait {
  std::chrono::milliseconds hold{2000};
  std::chrono::milliseconds check{100};
};

// The newest decoded frame as a FramePacket, or an empty body when there is no view, no frame
// yet, or the view's counter still equals `known_seq` after `wait.hold`: an answer that has
// nothing new is held back until the view stores a picture or the hold ends, so that a page that
// asks again soon after each answer costs a still screen one call every hold, and a new picture
// is encoded as soon as it is stored. Encodes outside every lock. Refused only when JPEG encoding
// fails ("Decoding error: JPEG: {}").
boost::asio::awaitable<CommandResult<std::vector<std::uint8_t>>> next_frame(
    state::AppState& state, std::uint64_t known_seq, NextFrameWait wait = {});

}  // namespace remote_desktop_app::commands::connection
