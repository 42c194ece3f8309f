#pragma once

// How a session learns that its peer has gone, with no message of its own.
//
// The stack reports a peer that ends the session properly: it closes the data channel (an SCTP
// stream reset) and the DTLS connection (a close_notify alert), and either one ends the session
// on the other side at once. A peer that vanishes (killed, its network gone) says nothing, and
// libnice notices a dead path only after about a minute; so the session watches its own
// traffic instead. What counts is what reaches this host from the peer: every packet libnice
// reads, and what waits unread in (or was dropped from) its socket, so a receive path of ours
// that is held up is never taken for the peer's silence.
//   - whatever one side sends, the other side's SCTP stack acknowledges within a fraction of a
//     second: a side that has sent a packet and received nothing since for PEER_SILENCE_LIMIT
//     declares the peer lost. A side that sends nothing expects nothing, so a sharing side that
//     is slow to produce its pictures does not mistake its own slowness for the peer's;
//   - while a session streams, the sharing side sends a picture at least every MAX_PICTURE_GAP,
//     a still screen included (the capturer hands an unchanged desktop over again after its
//     wait of at most 200 ms, and every captured picture is encoded and sent; pictures of a still
//     screen must stay real pictures, tiny all-skip ones at best, never empty messages): the
//     viewing side, which only acknowledges, declares the peer lost when nothing arrives for
//     PEER_SILENCE_LIMIT. Until the stream's first message it waits FIRST_PICTURE_LIMIT from the
//     start of the watch, whatever it hears meanwhile: a key frame after the pipeline's start is
//     the costliest, and the acknowledgements of its own messages say nothing of the stream.
// A close that comes after half the limit without anything from the peer is the peer's limit at
// work, its close arriving over a path that has just come back: it counts as a loss too.
// A network interruption is survived when SCTP's first retransmission after the path is back
// comes within the limit. Its retransmissions back off (after 1, 3, 7, 15 s of an interruption;
// GStreamer's SCTP library lets no one bound them), so a cut of up to about six seconds is
// survived, the stream moving again at the next of those points; a vanished peer is noticed
// after PEER_SILENCE_LIMIT.

#include <chrono>
#include <cstdint>
#include <string>

namespace remote_desktop_core::network::webrtc_peer {

// The longest gap between two pictures that the sharing side sends, a still screen included.
inline constexpr std::chrono::milliseconds MAX_PICTURE_GAP{1000};
// Nothing received from the peer for this long, what this side sent unanswered or the peer's
// stream silent: the peer is lost.
inline constexpr std::chrono::seconds PEER_SILENCE_LIMIT{8};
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
