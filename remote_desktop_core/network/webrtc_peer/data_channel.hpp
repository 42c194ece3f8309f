#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/network/webrtc_peer/gstreamer.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/watch.hpp"

namespace remote_desktop_core::network::webrtc_peer {

namespace asio = boost::asio;

enum class ChannelState : std::uint8_t { connecting, open, closing, closed };

struct ChannelLink;

// The largest message that the channels of one connection send, as webrtcbin negotiates it: the
// smaller of the a=max-message-size of the two descriptions (65,536 bytes for one that says
// nothing), so a peer's smaller size is honoured, and never more than MAX_SEND_MESSAGE. The
// connection sets it as it applies the descriptions; its channels read it at every send.
using SendLimit = std::atomic<std::size_t>;

// Closes `channel` when it is open and blocks until webrtcbin reports it closed, at most
// `timeout`. The close resets the channel's SCTP stream, which is how the peer learns of it:
// stopping the pipeline alone tells the peer nothing. Never on a runtime worker or a GStreamer
// thread.
void close_and_wait(GstWebRTCDataChannel* channel, std::chrono::milliseconds timeout);

// One data channel of a webrtcbin. From the moment it is wrapped, the channel's received
// messages are copied by webrtcbin's thread into a queue of ours, so nothing arrives before a
// handler is attached and is lost; the one consumer task that set_message_handler starts hands
// them to the handler in order. Shared by the session's holders; thread-safe. Releasing the last
// handle stops the delivery; it does not close the channel (closing the peer connection does).
class DataChannel {
 public:
  // Takes a reference to `channel`. `executor` runs the consumer task; `send_limit` is the
  // connection's. Called on the creating task, or on webrtcbin's thread for a channel that
  // arrives.
  DataChannel(GstWebRTCDataChannel* channel, asio::any_io_executor executor,
              std::shared_ptr<const SendLimit> send_limit);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }
  // The stack's channel, for the connection that closes it.
  GstWebRTCDataChannel* stack_channel() const { return channel_.get(); }
  ChannelState state() const;
  // Follows the channel's state as webrtcbin reports it.
  runtime::WatchReceiver<ChannelState> watch_state() const;

  // Sends one binary message. Fails at once, with the stack's text (or ours where we refuse
  // before the stack), when the channel is not open or the message is longer than the send
  // limit; the channel stays usable.
  error::Result<void> send(std::span<const std::uint8_t> bytes);

  // Starts delivering to `handler`: the messages received so far first, then the others as they
  // come, one at a time. The task ends, releasing the handler, once the channel has closed and
  // everything received before was delivered. Once per channel; a later call gets a task that
  // delivers nothing.
  runtime::Task set_message_handler(MessageHandler handler);

  // Ends the delivery as if the channel had closed: the peer connection is gone.
  void end_delivery();

  // The most bytes of received messages that may wait for the handler at once, RECEIVE_QUEUE_BYTES
  // from the start: a message that would pass it is dropped and the channel closed, since a peer
  // that sends faster than the handler takes would otherwise fill this side's memory. Counts
  // from the next message on; what waits already stays.
  void set_receive_budget(std::size_t bytes);

  // True once a message has been received, whether delivered yet or not. Keeps the channel's
  // callbacks' state alive, not the channel.
  std::shared_ptr<const std::atomic<bool>> watch_first_message() const;

  // How many messages have been received so far, whether delivered yet or not.
  std::uint64_t messages_received() const;

  // Why this side closed the channel because of what the peer sent (a message longer than
  // MAX_RECEIVE_MESSAGE, or more waiting than the receive budget), in the stack's terms, for the
  // log; nothing when it did not.
  std::optional<std::string> closed_here() const;
  // The same as the user is told it: in the user's language where the stack's terms would not
  // do, else in those.
  std::optional<std::string> closed_here_for_user() const;

  // The bytes given to send() that the stack has not yet handed to the network.
  std::size_t buffered_amount() const;

 private:
  std::shared_ptr<ChannelLink> link_;
  GObjectPtr<GstWebRTCDataChannel> channel_;
  std::vector<gulong> handlers_;
  std::string label_;
  asio::any_io_executor executor_;
  std::shared_ptr<const SendLimit> send_limit_;
  std::mutex mutex_;
  std::optional<runtime::Receiver<std::vector<std::uint8_t>>> received_;
};

}  // namespace remote_desktop_core::network::webrtc_peer
