#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <nice/agent.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "remote_desktop_core/network/webrtc_peer/c_boundary.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/oneshot.hpp"

namespace remote_desktop_core::network::webrtc_peer {

// What webrtcbin's callbacks reach: they copy, post and return.
struct PeerLink {
  PeerLink(asio::any_io_executor channel_executor,
           std::optional<runtime::Sender<std::shared_ptr<DataChannel>>> arrival_sender)
      : gathered(runtime::make_watch(false).first),
        executor(std::move(channel_executor)),
        arrival_order(asio::make_strand(executor)),
        send_limit(std::make_shared<SendLimit>(MAX_SEND_MESSAGE)),
        arrivals(std::move(arrival_sender)) {}

  void track(const std::shared_ptr<DataChannel>& channel) {
    std::lock_guard lock(mutex);
    track_locked(channel);
  }

  // A channel that the remote peer opened, on the runtime: tracked and handed on, in the order
  // webrtcbin reported them. One that arrives after the end is ended at once.
  void arrive(std::shared_ptr<DataChannel> channel) {
    {
      std::lock_guard lock(mutex);
      if (arrivals) {
        track_locked(channel);
        arrivals->try_send(std::move(channel));
        return;
      }
    }
    channel->end_delivery();
  }

  // Before the pipeline stops: closes the channels that are open, so that the peer sees them
  // close, waiting for each at most `timeout`. Also the channels whose handles are gone: the
  // stack still has them. Blocks.
  void close_channels(std::chrono::milliseconds timeout) {
    std::vector<GObjectPtr<GstWebRTCDataChannel>> closing;
    {
      std::lock_guard lock(mutex);
      closing.swap(stack_channels);
    }
    for (const GObjectPtr<GstWebRTCDataChannel>& channel : closing) {
      close_and_wait(channel.get(), timeout);
    }
  }

  // The pipeline is stopped: no channel delivers any more, no channel arrives.
  void end() { end_channels(true); }

  // A callback failed: as after the end, though the stack runs on until the connection is
  // closed, and its channels are still closed then.
  void fail() { end_channels(false); }

  runtime::WatchSender<bool> gathered;
  const std::shared_ptr<PeerSignals> signals = std::make_shared<PeerSignals>();
  const asio::any_io_executor executor;
  // Where arriving channels are handed on, one after the other.
  const asio::any_io_executor arrival_order;
  const std::shared_ptr<SendLimit> send_limit;
  std::mutex mutex;
  std::optional<runtime::Sender<std::shared_ptr<DataChannel>>> arrivals;
  std::vector<std::weak_ptr<DataChannel>> channels;
  // Our references to the stack's channels, kept until the pipeline stops.
  std::vector<GObjectPtr<GstWebRTCDataChannel>> stack_channels;

 private:
  void track_locked(const std::shared_ptr<DataChannel>& channel) {
    std::erase_if(channels, [](const std::weak_ptr<DataChannel>& c) { return c.expired(); });
    channels.push_back(channel);
    stack_channels.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel->stack_channel())));
  }

  void end_channels(bool stopped) {
    std::vector<std::weak_ptr<DataChannel>> ended;
    {
      std::lock_guard lock(mutex);
      ended.swap(channels);
      arrivals.reset();
      if (stopped) {
        stack_channels.clear();
      }
    }
    for (const std::weak_ptr<DataChannel>& weak : ended) {
      if (std::shared_ptr<DataChannel> channel = weak.lock()) {
        channel->end_delivery();
      }
    }
  }
};

namespace {

// How long a close waits for the peer to acknowledge the channel's end; a peer that has vanished
// never does.
constexpr std::chrono::milliseconds CHANNEL_CLOSE_TIMEOUT{1000};
// How long a close waits for its DTLS close_notify to leave; nothing of the peer's is awaited.
constexpr std::chrono::milliseconds DTLS_CLOSE_TIMEOUT{500};

const std::shared_ptr<PeerLink>& owner_of(gpointer data) {
  return *static_cast<std::shared_ptr<PeerLink>*>(data);
}

PeerLink& link_of(gpointer data) {
  return *owner_of(data);
}

void release_link(gpointer data, GClosure*) noexcept {
  delete static_cast<std::shared_ptr<PeerLink>*>(data);
}

void on_gathering_state(GstElement* webrtcbin, GParamSpec*, gpointer user) noexcept {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    PeerLink& link = link_of(user);
    run_guarded(
        "notify::ice-gathering-state", "ending the connection's channels",
        [&] { link.gathered.send(true); }, [&] { link.fail(); });
  }
}

void on_ice_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer user) noexcept {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "ice-connection-state", &state, nullptr);
  link_of(user).signals->ice.store(state);
}

void on_dtls_state(GObject* transport, GParamSpec*, gpointer user) noexcept {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  link_of(user).signals->dtls.store(state);
}

PeerSignals& signals_of(gpointer user) {
  return **static_cast<std::shared_ptr<PeerSignals>*>(user);
}

GstPadProbeReturn on_packet_received(GstPad*, GstPadProbeInfo*, gpointer user) noexcept {
  PeerSignals& signals = signals_of(user);
  signals.last_received.store(PeerSignals::now());
  signals.unanswered_since.store(0);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_packet_sent(GstPad*, GstPadProbeInfo*, gpointer user) noexcept {
  PeerSignals::Clock::rep none = 0;
  signals_of(user).unanswered_since.compare_exchange_strong(none, PeerSignals::now());
  return GST_PAD_PROBE_OK;
}

void release_signals(gpointer data) noexcept {
  delete static_cast<std::shared_ptr<PeerSignals>*>(data);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* raw, gpointer user) noexcept {
  const std::shared_ptr<PeerLink>& link = owner_of(user);
  run_guarded(
      "on-data-channel", "ending the connection's channels",
      [&] {
        // Wrapped here, before webrtcbin goes on: the channel's message signals are connected
        // before it can emit the first message. Handing the channel on waits for the runtime.
        auto channel = std::make_shared<DataChannel>(raw, link->executor, link->send_limit);
        asio::post(link->arrival_order, [link, channel = std::move(channel)]() mutable {
          run_guarded(
              "on-data-channel", "ending the connection's channels",
              [&] { link->arrive(std::move(channel)); }, [&] { link->fail(); });
        });
      },
      [&] { link->fail(); });
}

template <class Callback>
gulong connect(GstElement* webrtcbin, const char* signal, Callback callback,
               const std::shared_ptr<PeerLink>& link) {
  return g_signal_connect_data(webrtcbin, signal, G_CALLBACK(callback),
                               new std::shared_ptr<PeerLink>(link), release_link, GConnectFlags{});
}

// Emits a promise-taking action signal and waits, on our task, for the reply: webrtcbin answers
// on its own thread, where waiting would deadlock.
template <class... Args>
asio::awaitable<PromiseReply> call_with_promise(GstElement* webrtcbin, const char* signal,
                                                Args... args) {
  auto [sender, receiver] = runtime::make_oneshot<PromiseReply>();
  auto shared_sender = std::make_shared<runtime::OneShotSender<PromiseReply>>(std::move(sender));
  PromisePtr promise(promise_to([shared_sender](bool replied, StructurePtr reply) {
    shared_sender->send(PromiseReply{replied, std::move(reply)});
  }));
  g_signal_emit_by_name(webrtcbin, signal, args..., promise.get());
  promise.reset();
  runtime::Recv<PromiseReply> got = co_await receiver.recv();
  if (!got.ok()) {
    co_return PromiseReply{};
  }
  co_return got.take();
}

}  // namespace

void PeerConnection::Stack::stop() {
  link->close_channels(CHANNEL_CLOSE_TIMEOUT);
  // After the channels: the peer's acknowledgements of their end are sent before the alert.
  close_dtls(bin.element, DTLS_CLOSE_TIMEOUT);
  for (gulong handler : handlers) {
    g_signal_handler_disconnect(bin.element, handler);
  }
  handlers.clear();
  if (dtls_transport) {
    g_signal_handler_disconnect(dtls_transport.get(), dtls_handler);
    dtls_transport.reset();
  }
  for (auto& [pad, probe] : probes) {
    gst_pad_remove_probe(pad.get(), probe);
  }
  probes.clear();
  arrivals.clear();
  tear_down(std::move(bin));
  link->end();
}

error::Result<std::shared_ptr<PeerConnection>> PeerConnection::create(
    asio::any_io_executor executor, const IceConfig& ice, const PeerOptions& options,
    std::optional<runtime::Sender<std::shared_ptr<DataChannel>>> arrivals) {
  error::Result<Webrtcbin> bin = make_webrtcbin(ice, options.local_addresses);
  if (bin.has_error()) {
    return bin.error();
  }
  const bool answering = arrivals.has_value();
  Stack stack{std::move(*bin), std::make_shared<PeerLink>(executor, std::move(arrivals)), {}};
  GstElement* element = stack.bin.element;
  stack.handlers.push_back(
      connect(element, "notify::ice-gathering-state", on_gathering_state, stack.link));
  if (answering) {
    stack.handlers.push_back(connect(element, "on-data-channel", on_data_channel, stack.link));
  }
  return std::shared_ptr<PeerConnection>(
      new PeerConnection(std::move(executor), options, std::move(stack)));
}

PeerConnection::PeerConnection(asio::any_io_executor executor, PeerOptions options, Stack stack)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      fingerprint_(stack.bin.fingerprint),
      link_(stack.link),
      stack_(std::move(stack)) {}

PeerConnection::~PeerConnection() {
  std::optional<Stack> stack = take_stack();
  if (!stack) {
    return;
  }
  // Released without close: the connection must not run on, and stopping it blocks. Given to
  // the pool itself, so that a runtime ending now still stops the pipeline.
  runtime::post_blocking(executor_,
                         [owner = std::make_shared<Stack>(std::move(*stack))] { owner->stop(); });
}

asio::awaitable<void> PeerConnection::stop_on_blocking_pool(Stack stack) {
  // Named, not a temporary inside the co_await (runtime/coroutines.md).
  auto stop = [owner = std::make_shared<Stack>(std::move(stack))] { owner->stop(); };
  co_await runtime::spawn_blocking(std::move(stop));
}

std::optional<PeerConnection::Stack> PeerConnection::take_stack() {
  std::lock_guard lock(mutex_);
  std::optional<Stack> taken;
  taken.swap(stack_);
  return taken;
}

GstElement* PeerConnection::webrtcbin() const {
  std::lock_guard lock(mutex_);
  return stack_ ? stack_->bin.element : nullptr;
}

GstPtr<GstElement> PeerConnection::element() const {
  std::lock_guard lock(mutex_);
  if (!stack_) {
    return nullptr;
  }
  return GstPtr<GstElement>(GST_ELEMENT(gst_object_ref(stack_->bin.element)));
}

error::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    const std::string& label) {
  GstPtr<GstElement> element = this->element();
  if (!element) {
    return error::CoreError::network("peer connection is closed");
  }
  StructurePtr settings(
      gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(element.get(), "create-data-channel", label.c_str(), settings.get(), &raw);
  if (raw == nullptr) {
    return error::CoreError::network("webrtcbin refused the channel");
  }
  GObjectPtr<GstWebRTCDataChannel> owner(raw);
  auto channel = std::make_shared<DataChannel>(raw, executor_, link_->send_limit);
  link_->track(channel);
  return channel;
}

asio::awaitable<PromiseReply> PeerConnection::create_description(DescriptionKind kind) {
  GstPtr<GstElement> element = this->element();
  if (!element) {
    co_return PromiseReply{};
  }
  GstElement* webrtc = element.get();
  const char* signal = kind == DescriptionKind::offer ? "create-offer" : "create-answer";
  GstStructure* no_options = nullptr;
  co_return co_await call_with_promise(webrtc, signal, no_options);
}

asio::awaitable<PromiseReply> PeerConnection::set_description(
    SdpSide side, GstWebRTCSessionDescription* description) {
  GstPtr<GstElement> element = this->element();
  if (!element) {
    co_return PromiseReply{};
  }
  GstElement* webrtc = element.get();
  const char* signal = side == SdpSide::local ? "set-local-description" : "set-remote-description";
  PromiseReply reply = co_await call_with_promise(webrtc, signal, description);
  // Settled once both descriptions are applied, before the channel can open.
  if (std::optional<std::uint64_t> negotiated = sctp_max_message_size(element.get())) {
    link_->send_limit->store(std::min<std::uint64_t>(*negotiated, MAX_SEND_MESSAGE));
  }
  co_return reply;
}

std::optional<std::string> PeerConnection::local_sdp() const {
  GstPtr<GstElement> element = this->element();
  if (!element) {
    return std::nullopt;
  }
  return local_description(element.get());
}

runtime::WatchReceiver<bool> PeerConnection::watch_gathering() const {
  return link_->gathered.subscribe();
}

std::shared_ptr<const PeerSignals> PeerConnection::watch_peer() {
  std::lock_guard lock(mutex_);
  if (!stack_ || stack_->watched) {
    return link_->signals;
  }
  Stack& stack = *stack_;
  stack.watched = true;
  GstElement* element = stack.bin.element;
  PeerSignals& signals = *link_->signals;
  const PeerSignals::Clock::rep started = PeerSignals::now();
  signals.watched_since.store(started);
  signals.last_received.store(started);

  stack.handlers.push_back(
      connect(element, "notify::ice-connection-state", on_ice_connection_state, stack.link));
  {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(element, "ice-connection-state", &state, nullptr);
    signals.ice.store(state);
  }

  // The DTLS transport that carries SCTP: it reports the peer's close_notify.
  GObjectPtr<GObject> sctp;
  {
    GObject* raw = nullptr;
    g_object_get(element, "sctp-transport", &raw, nullptr);
    sctp.reset(raw);
  }
  if (sctp) {
    GObject* raw = nullptr;
    g_object_get(sctp.get(), "transport", &raw, nullptr);
    stack.dtls_transport.reset(raw);
  }
  if (stack.dtls_transport) {
    stack.dtls_handler = g_signal_connect_data(
        stack.dtls_transport.get(), "notify::state", G_CALLBACK(on_dtls_state),
        new std::shared_ptr<PeerLink>(stack.link), release_link, GConnectFlags{});
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(stack.dtls_transport.get(), "state", &state, nullptr);
    signals.dtls.store(state);
  }

  // Every packet from and to the peer goes through libnice's source and sink.
  const auto packets =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  for (const auto& [factory, pad_name, probe] :
       {std::tuple{"nicesrc", "src", &on_packet_received}, {"nicesink", "sink", &on_packet_sent}}) {
    for (const GstPtr<GstElement>& nice : elements_of(element, factory)) {
      GstPtr<GstPad> pad(gst_element_get_static_pad(nice.get(), pad_name));
      if (!pad) {
        continue;
      }
      const gulong id =
          gst_pad_add_probe(pad.get(), packets, probe,
                            new std::shared_ptr<PeerSignals>(link_->signals), release_signals);
      stack.probes.emplace_back(std::move(pad), id);
    }
  }
  for (const GstPtr<GstElement>& nice : elements_of(element, "nicesrc")) {
    Stack::Arrivals source;
    GObject* agent = nullptr;
    g_object_get(nice.get(), "agent", &agent, "stream", &source.stream, "component",
                 &source.component, nullptr);
    source.agent.reset(agent);
    if (source.agent) {
      stack.arrivals.push_back(std::move(source));
    }
  }
  return link_->signals;
}

void PeerConnection::sample_arrivals() {
  std::lock_guard lock(mutex_);
  if (!stack_) {
    return;
  }
  bool arrived = false;
  for (Stack::Arrivals& source : stack_->arrivals) {
    GSocket* raw = nice_agent_get_selected_socket(NICE_AGENT(source.agent.get()), source.stream,
                                                  source.component);
    if (raw == nullptr) {
      continue;
    }
    GObjectPtr<GSocket> socket(raw);
    const int fd = g_socket_get_fd(socket.get());
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0) {
      continue;
    }
    const std::uint32_t queued = info[SK_MEMINFO_RMEM_ALLOC];
    const std::uint32_t dropped = info[SK_MEMINFO_DROPS];
    // More waiting than before, or more dropped: packets came that no one has read yet.
    if (fd == source.fd && (queued > source.queued || dropped != source.dropped)) {
      arrived = true;
    }
    source.fd = fd;
    source.queued = queued;
    source.dropped = dropped;
  }
  if (arrived) {
    PeerSignals& signals = *link_->signals;
    signals.last_received.store(PeerSignals::now());
    signals.unanswered_since.store(0);
  }
}

asio::awaitable<void> PeerConnection::close() {
  std::optional<Stack> stack = take_stack();
  if (!stack) {
    co_return;
  }
  co_await stop_on_blocking_pool(std::move(*stack));
}

}  // namespace remote_desktop_core::network::webrtc_peer
