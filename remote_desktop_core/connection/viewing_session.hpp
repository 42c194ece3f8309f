#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"

namespace remote_desktop_core::connection {

// The wait for the sharer's offer after the request went out.
inline constexpr std::chrono::seconds OFFER_TIMEOUT{30};

struct ViewingOptions {
  // Peer creation; its ice_gather_timeout bounds the gathering before the answer goes out.
  network::webrtc_peer::PeerOptions peer;
  // How long the sharing side has to offer.
  std::chrono::steady_clock::duration offer_timeout = OFFER_TIMEOUT;
  // Counted from the moment the answer has gone out.
  std::chrono::steady_clock::duration data_channel_timeout =
      network::webrtc_peer::DATA_CHANNEL_TIMEOUT;
  std::chrono::steady_clock::duration auth_timeout = network::auth_gate::AUTH_WAIT_TIMEOUT;
  // How the stored session watches its peer: the viewer also expects the peer's stream.
  network::webrtc_peer::LivenessRule liveness{network::webrtc_peer::PEER_SILENCE_LIMIT, true};
};

// The viewing side of one session with `peer_id`, used byte for byte: sends "connect-request"
// on the manager's current signaling client, waits at most `offer_timeout` for that peer's
// "offer" (Network "Timeout waiting for offer"),
// answers it, waits for the data channel that the sharing side opens, sends `password` once and
// waits for the verdict. On acceptance it stores the session, ending a session still stored
// there first; the stored record's `video_rx` holds the received frames for the decode task.
//
// The caller holds the manager's lock for the whole call. A fire of the manager's `cancel` seen
// by `cancel` (made at the start of the call when not given) ends the set-up at its next wait
// for the peer, gathering and the data channel included, or at once in the wait under way, with
// Connection "Подключение отменено"; a set-up cancelled before it began sends nothing. Gives up
// at the first refusal, with the Auth error carrying the sharing side's text. Errors are
// returned unchanged and not logged; a failure releases the peer connection without closing it
// and leaves the session slot as it was.
asio::awaitable<Result<void>> run_viewing_session(ConnectionManager& manager, std::string peer_id,
                                                  std::string password, ViewingOptions options = {},
                                                  std::optional<SetupCancel> cancel = std::nullopt);

}  // namespace remote_desktop_core::connection
