#pragma once

// How a session learns that its peer has gone, with no message of its own.
//
// The stack reports a peer that ends the session properly: it closes the data channel (an SCTP
// stream reset) and the DTLS connection (a close_notify alert), and either one ends the session
// on the other side at once. A peer that vanishes (killed, its network gone) says nothing, and
// libnice notices a dead path only after about a minute; so the session watches its own
// traffic instead:
//   - whatever one side sends, the other side's SCTP stack acknowledges within a fraction of a
//     second: a side that has sent a packet and received nothing since for PEER_SILENCE_LIMIT
//     declares the peer lost. A side that sends nothing expects nothing, so a sharing side that
//     is slow to produce its pictures does not mistake its own slowness for the peer's;
//   - while a session streams, the sharing side sends a picture at least every MAX_PICTURE_GAP,
//     a still screen included (the capturer hands an unchanged desktop over again after its
//     wait of at most 200 ms, and every captured picture is encoded and sent; pictures of a still
//     screen must stay real pictures, tiny all-skip ones at best, never empty messages): the
//     viewing side, which only acknowledges, declares the peer lost when nothing arrives for
//     PEER_SILENCE_LIMIT, or for FIRST_PICTURE_LIMIT before the first picture (a key frame, the
//     costliest, after the pipeline's start).
// A network interruption of up to about three seconds is survived: SCTP retransmits what was lost
// once the path is back. Its retransmissions back off (after 1, 3, 7 s...), so from about four
// seconds on the first one that gets through comes after the limit and the session ends on both
// sides; a new session works as soon as the network is back.

#include <chrono>
#include <cstdint>
#include <string>

namespace remote_desktop_core::network::webrtc_peer {

// The longest gap between two pictures that the sharing side sends, a still screen included.
inline constexpr std::chrono::milliseconds MAX_PICTURE_GAP{1000};
// Nothing received from the peer for this long, what this side sent unanswered or the peer's
// stream silent: the peer is lost.
inline constexpr std::chrono::seconds PEER_SILENCE_LIMIT{5};
static_assert(PEER_SILENCE_LIMIT >= 4 * MAX_PICTURE_GAP);
// The viewing side's wait for the first packet of the stream.
inline constexpr std::chrono::seconds FIRST_PICTURE_LIMIT{10};

// A viewer waits for the channel for at most DATA_CHANNEL_TIMEOUT after it answered, and sends its
// password as soon as the channel is open: a sharing side that has received nothing on the
// channel this long after it applied the answer takes the viewer for gone (killed, its network
// gone), which else would hold it for the whole password wait.
inline constexpr std::chrono::seconds FIRST_MESSAGE_LIMIT{15};

// How one side watches its peer.
struct LivenessRule {
  std::chrono::steady_clock::duration silence_limit = PEER_SILENCE_LIMIT;
  // The viewing side: the peer streams to it.
  bool receives_stream = false;
  std::chrono::steady_clock::duration first_picture_limit = FIRST_PICTURE_LIMIT;
};

// Why a session's peer is gone, as this side can tell.
struct PeerGone {
  enum class Kind : std::uint8_t {
    // It closed the data channel or the DTLS connection.
    closed,
    // Nothing was received from it for the silence limit, or ICE gave up.
    lost,
    // The stack failed the connection (DTLS); `detail` says how.
    failed,
  };
  Kind kind = Kind::closed;
  // For the log, in the stack's terms.
  std::string detail;
};

}  // namespace remote_desktop_core::network::webrtc_peer
