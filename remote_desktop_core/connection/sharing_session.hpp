#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"

namespace remote_desktop_core::connection {

// The wait for the viewer's answer: a person's program answers within seconds, and a sender that
// never does would hold the manager, and listening, for ever.
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{30};

struct SharingOptions {
  // Peer creation; its ice_gather_timeout bounds the gathering before the offer goes out.
  network::webrtc_peer::PeerOptions peer;
  // How long the viewer has to answer the offer.
  std::chrono::steady_clock::duration answer_timeout = ANSWER_TIMEOUT;
  // In listening mode: how long a connect-request may have waited to be answered.
  std::chrono::steady_clock::duration connect_request_max_age = CONNECT_REQUEST_MAX_AGE;
  // How long after its answer was applied the viewer has to send its first message.
  std::chrono::steady_clock::duration first_message_limit =
      network::webrtc_peer::FIRST_MESSAGE_LIMIT;
  // How long the viewer has to prove the password once the handler is attached.
  std::chrono::steady_clock::duration auth_timeout = network::auth_gate::AUTH_WAIT_TIMEOUT;
  // One step of the pause before a wrong password is refused.
  std::chrono::steady_clock::duration auth_pause_unit = network::auth_gate::PAUSE_UNIT;
  // How the stored session watches its peer.
  network::webrtc_peer::LivenessRule liveness;
};

// The sharing side of one session toward `peer_id`, used byte for byte: takes the capturer and
// the encoder out of the manager, offers on the manager's current signaling client, waits at
// most `answer_timeout` for that peer's "answer" (Network "Timeout waiting for answer"), takes
// the injector, checks the viewer's password through a fresh gate on `password_hash`, a wait
// that ends early once the viewer is gone (webrtc_peer::gone_before_first_message), and, once
// the password is accepted, starts the frame sender and
// the stream pipeline, each on a strand of its own, and stores the session, ending
// a session still stored there first.
//
// The caller holds the manager's lock for the whole call, the share preparation before it
// included. A fire of the manager's `cancel` seen by `cancel` (made at the start of the call when
// not given) ends the set-up at its next wait for the peer, gathering included, or at once in
// the wait under way, with Connection "Подключение отменено". Errors are returned unchanged and
// not logged. Once the peer connection exists a failure closes it before returning; the devices
// taken out are destroyed, never put back, and the session slot is left as it was.
asio::awaitable<Result<void>> run_sharing_session(ConnectionManager& manager, std::string peer_id,
                                                  std::string password_hash,
                                                  SharingOptions options = {},
                                                  std::optional<SetupCancel> cancel = std::nullopt);

}  // namespace remote_desktop_core::connection
