#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/encode/key_frame_trigger.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/input/input_injector.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/auth_gate/frame_intake.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/channel.hpp"

namespace remote_desktop_core::network::auth_gate {

// The channel handler of the sharing side: checks the viewer's password through the session's
// gate and answers it, then injects the viewer's input and takes its key-frame requests. Until
// the password is accepted, input, video and key-frame requests are dropped. Its message tasks
// run one at a time; the injector's release may come from any thread.
class SharingSideHandler {
 public:
  // `injector` may be null: the input is then dropped.
  SharingSideHandler(runtime::Sender<encode::EncodedFrame> frames, AuthStateSender auth,
                     ReplySink reply, std::unique_ptr<input::InputInjector> injector,
                     std::shared_ptr<AuthGate> gate);

  static asio::awaitable<void> handle(std::shared_ptr<SharingSideHandler> self,
                                      DataChannelMessage message);

  // Raised by the authorised viewer's key-frame requests.
  encode::KeyFrameTrigger key_frames() const { return key_frames_; }
  // Lets go of the injector; keeps it alive, not the handler.
  std::function<void()> input_release() const;

 private:
  struct Injector;

  void on_video(FrameReassembler::Step step);
  void on_key_frame_request();
  static asio::awaitable<void> on_input(std::shared_ptr<SharingSideHandler> self,
                                        const input::InputEvent& event);
  static asio::awaitable<void> on_clipboard_set(std::shared_ptr<SharingSideHandler> self,
                                                const input::InputEvent& event);
  static asio::awaitable<void> write_clipboard(std::shared_ptr<SharingSideHandler> self);
  static asio::awaitable<void> on_auth_request(std::shared_ptr<SharingSideHandler> self,
                                               std::string password);

  // A viewer sends no video; what it sends all the same is taken as on the viewing side, into a
  // queue whose receiver the sharing flow drops at once.
  FrameIntake intake_;
  AuthStateSender auth_;
  // Whether the peer's frames, input and key-frame requests are used. Set once, before
  // Authorized is recorded, by the task that sent the acceptance; the channel's later messages
  // are handled after it.
  std::atomic<bool> authorized_ = false;
  ReplySink reply_;
  std::shared_ptr<AuthGate> gate_;
  // Null without an injector.
  std::shared_ptr<Injector> injector_;
  encode::KeyFrameTrigger key_frames_;
  // The clipboard texts not yet set, in arrival order: setting one may wait seconds for the
  // clipboard, so a writer task sets them one after another on the blocking pool, without the
  // injector's mutex, and the input that follows is not held up. The injector's calls are
  // thread-safe.
  std::mutex clipboard_mutex_;
  std::deque<input::InputEvent> clipboard_sets_;
  bool clipboard_writer_ = false;
};

}  // namespace remote_desktop_core::network::auth_gate
