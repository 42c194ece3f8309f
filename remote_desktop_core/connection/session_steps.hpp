#pragma once

// Steps that the sharing and the viewing flow both take. Errors are returned unchanged, as the
// flows return them.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"
#include "remote_desktop_core/runtime/notify.hpp"

namespace remote_desktop_core::connection {

// Sends {"sdp": sdp} as a `type` message ("offer" or "answer") to `peer_id`.
asio::awaitable<Result<void>> send_sdp(network::signaling::SignalingClient& client,
                                       std::string type, std::string peer_id, std::string sdp);

// The SDP text of the first `type` message whose "from" is `peer_id` byte for byte: the string
// member "sdp" of an object payload, whatever it holds. Waits without limit; every other message
// is consumed and dropped meanwhile. Errors: the wait's own; Connection "Подключение отменено"
// when `cancel` fires; Connection `no_sdp` when the message carries no SDP string.
asio::awaitable<Result<std::string>> wait_sdp_from(runtime::Notify& cancel,
                                                   network::signaling::SignalingClient& client,
                                                   std::string type, std::string peer_id,
                                                   std::string no_sdp);

// The password verdict within `limit`, or Connection "Подключение отменено" when `cancel` fires.
asio::awaitable<Result<void>> wait_verdict(runtime::Notify& cancel,
                                           network::auth_gate::AuthStateReceiver verdict,
                                           std::chrono::steady_clock::duration limit);

// Ends a session that the manager still holds, then stores `session` in its place. Once the
// stored session's channel closes, a task of its own ends it: its tasks stop at once, and with
// the manager's lock (through `shared`, when the manager has one) it logs
// "Data channel closed, ending the session" and runs end_session, unless the slot holds another
// session by then.
asio::awaitable<void> store_session(ConnectionManager& manager, ActiveSession session);

}  // namespace remote_desktop_core::connection
