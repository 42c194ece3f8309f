#pragma once

// How a session learns that its peer has gone, with no message of its own.
//
// The stack reports a peer that ends the session properly: it closes the data channel (an SCTP
// stream reset) and the DTLS connection (a close_notify alert), and either one ends the session
// on the other side at once. A peer that vanishes (killed, its network gone) says nothing, and
// libnice notices a dead path only after about a minute; so the session watches its own
// traffic instead:
//   - while a session streams, the sharing side sends a picture at least every MAX_PICTURE_GAP,
//     a still screen included (the capturer hands an unchanged desktop over again after its
//     wait of at most 200 ms, and every captured picture is encoded and sent; pictures of a still
//     screen must stay real pictures, tiny all-skip ones at best, never empty messages);
//   - the viewing side's SCTP stack acknowledges what it receives within a fraction of a second;
//   - so each side receives packets from the other at least every MAX_PICTURE_GAP, and a side
//     that receives nothing for PEER_SILENCE_LIMIT declares the peer lost.
// A network interruption shorter than PEER_SILENCE_LIMIT is survived: SCTP retransmits what was
// lost once the path is back.

#include <chrono>
#include <cstdint>
#include <string>

namespace remote_desktop_core::network::webrtc_peer {

// The longest gap between two pictures that the sharing side sends, a still screen included.
inline constexpr std::chrono::milliseconds MAX_PICTURE_GAP{1000};
// Nothing received from the peer for this long: the peer is lost.
inline constexpr std::chrono::seconds PEER_SILENCE_LIMIT{5};
static_assert(PEER_SILENCE_LIMIT >= 4 * MAX_PICTURE_GAP);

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
