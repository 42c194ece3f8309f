#pragma once

#include <memory>

#include "remote_desktop_core/decode/key_frame_wait.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/auth_gate/frame_intake.hpp"
#include "remote_desktop_core/network/auth_gate/key_frame_requester.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/channel.hpp"

namespace remote_desktop_core::network::auth_gate {

// The channel handler of the viewing side: queues the sharing side's video for the decode task
// and records its verdicts on the password. It keeps the stream decodable: when a picture is
// lost it skips the frames up to the next key frame and asks for one. Everything it does is
// synchronous; its message tasks call it one at a time.
class ViewingSideHandler {
 public:
  ViewingSideHandler(runtime::Sender<encode::EncodedFrame> frames, AuthStateSender auth,
                     std::shared_ptr<KeyFrameRequester> requester);

  void handle(DataChannelMessage message);

 private:
  void on_video(FrameReassembler::Step step);
  void on_frame(encode::EncodedFrame frame);
  void picture_lost();
  void ask_for_key_frame();

  FrameIntake intake_;
  AuthStateSender auth_;
  // Shared with the decode task, which asks when a picture does not decode.
  std::shared_ptr<KeyFrameRequester> requester_;
  // A picture was lost: frames up to the next key frame would not decode.
  decode::KeyFrameWait key_frame_wait_;
};

}  // namespace remote_desktop_core::network::auth_gate
