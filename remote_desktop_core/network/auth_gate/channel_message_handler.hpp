#pragma once

// The receiving half of the peer protocol. Both session flows install one handler on the
// session's data channel: the sharing flow with the session's AuthGate and its injector (if it
// has one), the viewing flow with neither. The handler decodes every message and acts on it:
// on the viewing side it queues video frames and records the peer's verdicts; on the sharing
// side it checks the password, answers with an AuthResult, unlocks video and input once the
// password is accepted, and injects the peer's input. Each side has a handler of its own
// (viewing_side_handler.hpp, sharing_side_handler.hpp), chosen once, when the handler is made.
//
// Pictures must reach the decoder without gaps. On the viewing side the handler reassembles
// access units that came in pieces; when a picture is lost (the queue was full, a piece is
// missing or broken) it drops every later frame up to the next key frame and asks the sharing
// side for one; from a sharing side that never answers, for KEY_FRAME_WAIT_MS at most. On the
// sharing side a KeyFrameRequest of the authorised peer raises the handler's key-frame trigger,
// which the stream pipeline takes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "remote_desktop_core/encode/key_frame_trigger.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/input/input_injector.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/channel.hpp"

namespace remote_desktop_core::network::auth_gate {

// Received video frames wait here for the viewer's decode task; a frame that finds the queue
// full, by this count or by FRAME_QUEUE_BYTES, is dropped, never waited for.
inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 64;

// Where the gate's AuthResult goes: one binary message on the session's channel. Its error's
// detail is the stack's text.
using ReplySink = std::function<error::Result<void>(std::span<const std::uint8_t>)>;

// What the flow keeps of an installed handler. The handler holds the only senders of both: once
// it is released (the channel has closed), the frame queue ends and a running auth_gate_wait
// fails with "Соединение закрыто до авторизации".
struct AttachedHandler {
  runtime::Receiver<encode::EncodedFrame> frames;
  AuthStateReceiver auth;
  // Sharing side: raised by the peer's key-frame requests; the flow gives it to the pipeline.
  encode::KeyFrameTrigger key_frames;
  // Viewing side: for the decode task when a picture does not decode; asks the peer for a key
  // frame unless a request is in flight. Callable from any thread; does nothing on the sharing
  // side.
  std::function<void()> request_key_frame;
  // Releases the injector, which lets go of every key and mouse button that the peer's input
  // pressed and that is still down; later input is dropped. For the session's end, however it
  // ends. Callable from any thread, more than once; does nothing without an injector.
  std::function<void()> release_input = {};
};

struct ChannelHandler {
  // One task per received message; the caller awaits each before it passes the next.
  webrtc_peer::MessageHandler on_message;
  runtime::Receiver<encode::EncodedFrame> frames;
  AuthStateReceiver auth;
  encode::KeyFrameTrigger key_frames;
  std::function<void()> request_key_frame;
  std::function<void()> release_input = {};
};

// The handler with its frame queue and AuthState cell (Pending), answering through `reply`.
// `gate` is given exactly on the sharing side and chooses the handler's role once; without it
// frames count as authorised from the start. `injector` may be null (none) and serves the sharing
// side only: the viewing side injects nothing.
ChannelHandler make_channel_handler(ReplySink reply, std::unique_ptr<input::InputInjector> injector,
                                    std::shared_ptr<AuthGate> gate);

// Installs the handler on the peer's data channel, answering on that channel. The sharing flow
// passes its injector and gate and drops the frame receiver at once; the viewing flow passes
// neither and gives the frame receiver to the decode task. Once per channel.
AttachedHandler attach_message_handler(const webrtc_peer::WebRtcPeer& peer,
                                       std::unique_ptr<input::InputInjector> injector,
                                       std::shared_ptr<AuthGate> gate);

}  // namespace remote_desktop_core::network::auth_gate
