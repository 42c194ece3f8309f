#pragma once

// Steps that the sharing and the viewing flow both take. Errors are returned unchanged, as the
// flows return them.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"
#include "remote_desktop_core/network/webrtc_peer/liveness.hpp"
#include "remote_desktop_core/runtime/notify.hpp"

namespace remote_desktop_core::connection {

// Sends {"sdp": sdp} as a `type` message ("offer" or "answer") to `peer_id`.
asio::awaitable<Result<void>> send_sdp(network::signaling::SignalingClient& client,
                                       std::string type, std::string peer_id, std::string sdp);

// The SDP text of the first `type` message whose "from" is `peer_id` byte for byte: the string
// member "sdp" of an object payload, whatever it holds. Waits at most `limit`; every other
// message is consumed and dropped meanwhile. Errors: the wait's own; Network `timeout_text` when
// `limit` passed first; Connection "Подключение отменено" when `cancel` fires; Connection
// `no_sdp` when the message carries no SDP string.
asio::awaitable<Result<std::string>> wait_sdp_from(SetupCancel& cancel,
                                                   network::signaling::SignalingClient& client,
                                                   std::string type, std::string peer_id,
                                                   std::string no_sdp,
                                                   std::chrono::steady_clock::duration limit,
                                                   std::string timeout_text);

// The password verdict within `limit`, or Connection "Подключение отменено" when `cancel` fires.
asio::awaitable<Result<void>> wait_verdict(SetupCancel& cancel,
                                           network::auth_gate::AuthStateReceiver verdict,
                                           std::chrono::steady_clock::duration limit);

// The sharing side's wait for the viewer's password: wait_verdict, which also ends, with Auth
// "Соединение закрыто до авторизации", as soon as `peer` is gone before a verdict (the channel
// or the connection has ended, or nothing came on the channel within `first_message_limit`;
// webrtc_peer::gone_before_first_message). When `gate` has refused a password by then, the
// error says so instead (WRONG_PASSWORD_GONE).
asio::awaitable<Result<void>> wait_verdict_from(
    SetupCancel& cancel, network::auth_gate::AuthStateReceiver verdict,
    std::chrono::steady_clock::duration limit, const network::webrtc_peer::WebRtcPeer& peer,
    std::chrono::steady_clock::duration first_message_limit,
    std::shared_ptr<network::auth_gate::AuthGate> gate = nullptr);

// The Auth detail of a viewer that left after its password was refused.
inline constexpr std::string_view WRONG_PASSWORD_GONE =
    "Собеседник ввёл неверный пароль и отключился";

// Ends a session that the manager still holds, then stores `session` in its place, numbered and
// reported as active. A task of its own follows the session's peer (webrtc_peer::peer_gone,
// by `liveness`); once the peer has gone, unless the session has ended here first, the
// session's tasks stop at once and its end is reported, and then, with the manager's lock
// (through `shared`, when the manager has one), it logs why ("Data channel closed, ending the
// session", for one) and runs end_session, unless the slot holds another session by then.
asio::awaitable<void> store_session(ConnectionManager& manager, ActiveSession session,
                                    network::webrtc_peer::LivenessRule liveness);

}  // namespace remote_desktop_core::connection
