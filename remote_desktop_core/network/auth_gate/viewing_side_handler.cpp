#include "remote_desktop_core/network/auth_gate/viewing_side_handler.hpp"

#include <utility>
#include <variant>

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

}  // namespace

ViewingSideHandler::ViewingSideHandler(runtime::Sender<encode::EncodedFrame> frames,
                                       AuthStateSender auth,
                                       std::shared_ptr<KeyFrameRequester> requester)
    : intake_(std::move(frames)), auth_(std::move(auth)), requester_(std::move(requester)) {}

void ViewingSideHandler::handle(DataChannelMessage message) {
  if (auto* frame = std::get_if<DataChannelMessage::VideoFrame>(&message.value)) {
    on_video(intake_.join(std::move(*frame)));
  } else if (auto* piece = std::get_if<DataChannelMessage::VideoFramePiece>(&message.value)) {
    on_video(intake_.join(std::move(*piece)));
  } else if (std::holds_alternative<DataChannelMessage::KeyFrameRequest>(message.value)) {
    logger.warn("Запрос ключевого кадра пришёл управляющей стороне — игнорируем");
  } else if (std::holds_alternative<DataChannelMessage::Input>(message.value)) {
    // Nothing here injects input; dropped without a line.
  } else if (std::holds_alternative<DataChannelMessage::AuthRequest>(message.value)) {
    logger.warn("Запрос пароля пришёл управляющей стороне — игнорируем");
  } else if (auto* result = std::get_if<DataChannelMessage::AuthResult>(&message.value)) {
    // Every answer overwrites the verdict, a refusal included.
    if (result->ok) {
      auth_.send(AuthState{AuthState::Authorized{}});
    } else {
      auth_.send(AuthState{AuthState::Rejected{std::move(result->text)}});
    }
  }
}

void ViewingSideHandler::on_video(FrameReassembler::Step step) {
  if (step.lost) {
    picture_lost();
  }
  if (step.frame) {
    on_frame(std::move(*step.frame));
  }
}

void ViewingSideHandler::on_frame(encode::EncodedFrame frame) {
  if (key_frame_wait_.skip(frame.keyframe, frame.timestamp)) {
    ask_for_key_frame();  // the first time the queue has room, or once overdue
    return;
  }
  const bool keyframe = frame.keyframe;
  const bool queued = intake_.offer(std::move(frame));
  if (keyframe) {
    // Dropped, the answer is lost too: the next request need not wait for the retry time.
    requester_->key_frame_arrived();
  }
  if (!queued) {
    picture_lost();
  }
}

void ViewingSideHandler::picture_lost() {
  key_frame_wait_.picture_lost();
  ask_for_key_frame();
}

// Asks only while the queue has room for the answer, a frame of any size: a key frame sent into
// a full queue would be lost as well.
void ViewingSideHandler::ask_for_key_frame() {
  if (intake_.has_room_for_any_frame()) {
    requester_->ask();
  }
}

}  // namespace remote_desktop_core::network::auth_gate
