#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/webrtc_peer/c_boundary.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};
}  // namespace

// What webrtcbin's callbacks reach: they copy, post and return.
struct ChannelLink {
  explicit ChannelLink(runtime::Sender<std::vector<std::uint8_t>> sender)
      : received(std::move(sender)), state(runtime::make_watch(ChannelState::connecting).first) {}

  // False when the message would take the bytes waiting for delivery past the budget: the
  // message is dropped and nothing after it is delivered.
  bool post(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    if (!received) {
      return true;
    }
    const std::size_t limit = budget.load();
    if (bytes.size() > limit - std::min(limit, waiting.load())) {
      logger.warn("Входящая очередь канала превысила {} байт — канал закрыт", limit);
      closed_here =
          fmt::format("the peer's messages took more than the {} bytes that may wait", limit);
      closed = true;
      received.reset();
      return false;
    }
    waiting += bytes.size();
    heard = true;
    ++messages;
    received->try_send(std::move(bytes));
    return true;
  }

  // The consumer took a message of `size` bytes out of the queue.
  void delivered(std::size_t size) { waiting -= size; }

  // This side closes the channel because of what the peer sent: `why`, for the session's end,
  // and `told`, the same in the user's language.
  void refuse(std::string why, std::string told) {
    std::lock_guard lock(mutex);
    closed_here = std::move(why);
    closed_here_for_user = std::move(told);
    closed = true;
    received.reset();
  }

  // No message after this one is delivered; what was posted before still is.
  void end() {
    std::lock_guard lock(mutex);
    closed = true;
    received.reset();
  }

  // A callback failed: the channel counts as closed from now on, whatever the stack reports.
  void fail() {
    std::lock_guard lock(mutex);
    failed = true;
    closed = true;
    received.reset();
    try {
      state.send(ChannelState::closed);
    } catch (...) {
      // Only the state's followers miss the change; nothing is delivered any more either way.
    }
  }

  // Reads the property under the lock, so that two readers cannot publish out of order.
  void publish_state(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState raw = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    std::lock_guard lock(mutex);
    if (failed) {
      return;
    }
    g_object_get(channel, "ready-state", &raw, nullptr);
    const ChannelState now = raw == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN      ? ChannelState::open
                             : raw == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ? ChannelState::closing
                             : raw == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED
                                 ? ChannelState::closed
                                 : ChannelState::connecting;
    state.send(now);
    if (now == ChannelState::closed) {
      closed = true;
      received.reset();
    }
  }

  std::mutex mutex;
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> received;
  std::atomic<bool> closed{false};
  // Set by fail(), under the lock.
  bool failed = false;
  // Bytes posted and not yet taken by the consumer, and how many may be.
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> budget{RECEIVE_QUEUE_BYTES};
  // Set by the first message posted.
  std::atomic<bool> heard{false};
  std::atomic<std::uint64_t> messages{0};
  // Why this side closed the channel itself, under the lock; empty when it did not. The user's
  // words for it, where they are not the same.
  std::string closed_here;
  std::string closed_here_for_user;
  runtime::WatchSender<ChannelState> state;
};

namespace {

ChannelLink& link_of(gpointer data) {
  return **static_cast<std::shared_ptr<ChannelLink>*>(data);
}

void release_link(gpointer data, GClosure*) noexcept {
  delete static_cast<std::shared_ptr<ChannelLink>*>(data);
}

// Copies one received message into the link's queue. A longer message than the peer protocol
// promises to receive ends the channel here, whatever webrtcbin would do.
void receive(GstWebRTCDataChannel* channel, ChannelLink& link, const std::uint8_t* bytes,
             std::size_t size, const char* callback) noexcept {
  if (link.closed) {
    return;
  }
  if (size > MAX_RECEIVE_MESSAGE) {
    // The stack hands a long message over in parts, the first of a size of its own choosing:
    // that the message is too long is known, not its length.
    logger.warn("Received a message of more than {} bytes: closing the channel",
                MAX_RECEIVE_MESSAGE);
    link.refuse(fmt::format("the peer sent a message of more than {} bytes", MAX_RECEIVE_MESSAGE),
                fmt::format("собеседник прислал сообщение длиннее {} байт", MAX_RECEIVE_MESSAGE));
    gst_webrtc_data_channel_close(channel);
    return;
  }
  bool kept = true;
  run_guarded(
      callback, "closing the channel",
      [&] { kept = link.post(std::vector<std::uint8_t>(bytes, bytes + size)); },
      [&] {
        link.fail();
        kept = false;
      });
  if (!kept) {
    gst_webrtc_data_channel_close(channel);
  }
}

void on_message_data(GstWebRTCDataChannel* channel, GBytes* data, gpointer user) noexcept {
  gsize size = 0;
  const auto* bytes =
      data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size)) : nullptr;
  receive(channel, link_of(user), bytes, size, "on-message-data");
}

// Text messages reach the channel as binary ones, with all their bytes (text_flag.hpp). One that
// comes here all the same is a C string cut at its first NUL, its length lost: since its bytes
// cannot be known, it is dropped as broken.
void on_message_string(GstWebRTCDataChannel*, const gchar*, gpointer) noexcept {
  logger.warn("Received a message flagged as text, whose bytes the stack did not keep: dropped");
}

void on_ready_state(GstWebRTCDataChannel* channel, GParamSpec*, gpointer user) noexcept {
  ChannelLink& link = link_of(user);
  // Not closed from here: webrtcbin is in the middle of changing the channel's state.
  run_guarded(
      "notify::ready-state", "the channel counts as closed", [&] { link.publish_state(channel); },
      [&] { link.fail(); });
}

template <class Callback>
gulong connect(GstWebRTCDataChannel* channel, const char* signal, Callback callback,
               const std::shared_ptr<ChannelLink>& link) {
  return g_signal_connect_data(channel, signal, G_CALLBACK(callback),
                               new std::shared_ptr<ChannelLink>(link), release_link,
                               GConnectFlags{});
}

asio::awaitable<void> deliver(runtime::Receiver<std::vector<std::uint8_t>> received,
                              MessageHandler handler, std::shared_ptr<ChannelLink> link) {
  for (;;) {
    runtime::Recv<std::vector<std::uint8_t>> next = co_await received.recv();
    if (!next.ok()) {
      co_return;
    }
    std::vector<std::uint8_t> bytes = next.take();
    link->delivered(bytes.size());
    co_await handler(std::move(bytes));
  }
}

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

// Woken by webrtcbin's thread at every state change of one channel.
struct StateWaiter {
  std::mutex mutex;
  std::condition_variable changed;
};

void on_state_for_waiter(GstWebRTCDataChannel*, GParamSpec*, gpointer user) noexcept {
  StateWaiter& waiter = **static_cast<std::shared_ptr<StateWaiter>*>(user);
  std::lock_guard lock(waiter.mutex);
  waiter.changed.notify_all();
}

void release_waiter(gpointer data, GClosure*) noexcept {
  delete static_cast<std::shared_ptr<StateWaiter>*>(data);
}

}  // namespace

void close_and_wait(GstWebRTCDataChannel* channel, std::chrono::milliseconds timeout) {
  if (ready_state(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    return;
  }
  auto waiter = std::make_shared<StateWaiter>();
  const gulong handler = g_signal_connect_data(
      channel, "notify::ready-state", G_CALLBACK(on_state_for_waiter),
      new std::shared_ptr<StateWaiter>(waiter), release_waiter, GConnectFlags{});
  gst_webrtc_data_channel_close(channel);
  {
    std::unique_lock lock(waiter->mutex);
    waiter->changed.wait_for(lock, timeout, [channel] {
      return ready_state(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    });
  }
  g_signal_handler_disconnect(channel, handler);
}

DataChannel::DataChannel(GstWebRTCDataChannel* channel, asio::any_io_executor executor,
                         std::shared_ptr<const SendLimit> send_limit)
    : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
      executor_(std::move(executor)),
      send_limit_(std::move(send_limit)) {
  auto [sender, receiver] = runtime::make_unbounded_channel<std::vector<std::uint8_t>>();
  link_ = std::make_shared<ChannelLink>(std::move(sender));
  received_.emplace(std::move(receiver));
  {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    GCharPtr owner(label);
    label_ = label != nullptr ? label : "";
  }
  handlers_.push_back(connect(channel, "on-message-data", on_message_data, link_));
  handlers_.push_back(connect(channel, "on-message-string", on_message_string, link_));
  handlers_.push_back(connect(channel, "notify::ready-state", on_ready_state, link_));
  // After connecting: a change from now on is published by the handler, and both read the
  // property under the link's lock.
  link_->publish_state(channel);
}

DataChannel::~DataChannel() {
  for (gulong handler : handlers_) {
    g_signal_handler_disconnect(channel_.get(), handler);
  }
  link_->end();
}

ChannelState DataChannel::state() const {
  return watch_state().borrow();
}

runtime::WatchReceiver<ChannelState> DataChannel::watch_state() const {
  return link_->state.subscribe();
}

error::Result<void> DataChannel::send(std::span<const std::uint8_t> bytes) {
  // webrtcbin 1.22 (Debian 12's) crashes on a send before the channel was negotiated, so the
  // state is checked here first; once open, its own checks hold. No upstream report found.
  if (link_->closed || state() != ChannelState::open) {
    return error::CoreError::network("channel is not open");
  }
  // webrtcbin refuses a longer message as well, without saying how long either is.
  if (const std::size_t limit = send_limit_->load(); bytes.size() > limit) {
    return error::CoreError::network(fmt::format(
        "message of {} bytes is longer than the {} bytes a message may have", bytes.size(), limit));
  }
  GBytesPtr data(g_bytes_new(bytes.data(), bytes.size()));
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_data_full(channel_.get(), data.get(), &raw)) {
    GErrorPtr failure(raw);
    return error::CoreError::network(error_text(failure.get(), "send refused"));
  }
  return {};
}

runtime::Task DataChannel::set_message_handler(MessageHandler handler) {
  std::optional<runtime::Receiver<std::vector<std::uint8_t>>> received;
  {
    std::lock_guard lock(mutex_);
    received.swap(received_);
  }
  if (!received) {
    // Already attached: an empty queue that is closed at once.
    received.emplace(runtime::make_unbounded_channel<std::vector<std::uint8_t>>().second);
  }
  return runtime::spawn(executor_, deliver(std::move(*received), std::move(handler), link_),
                        "data channel " + label_);
}

std::shared_ptr<const std::atomic<bool>> DataChannel::watch_first_message() const {
  return {link_, &link_->heard};
}

std::uint64_t DataChannel::messages_received() const {
  return link_->messages.load();
}

std::optional<std::string> DataChannel::closed_here() const {
  std::lock_guard lock(link_->mutex);
  if (link_->closed_here.empty()) {
    return std::nullopt;
  }
  return link_->closed_here;
}

std::optional<std::string> DataChannel::closed_here_for_user() const {
  std::lock_guard lock(link_->mutex);
  if (link_->closed_here.empty()) {
    return std::nullopt;
  }
  return link_->closed_here_for_user.empty() ? link_->closed_here : link_->closed_here_for_user;
}

void DataChannel::set_receive_budget(std::size_t bytes) {
  link_->budget.store(bytes);
}

std::size_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return static_cast<std::size_t>(amount);
}

void DataChannel::end_delivery() {
  link_->end();
}

}  // namespace remote_desktop_core::network::webrtc_peer
