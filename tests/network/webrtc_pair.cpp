#include "tests/network/webrtc_pair.hpp"

#include <fstream>
#include <optional>
#include <string>

namespace remote_desktop_core::network::webrtc_peer::testing {

asio::awaitable<bool> wait_state(const DataChannel& channel, ChannelState wanted,
                                 std::chrono::milliseconds timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  runtime::WatchReceiver<ChannelState> state = channel.watch_state();
  while (state.borrow() != wanted) {
    std::stop_token token = limit.token();
    const runtime::WaitStatus status = co_await state.changed(std::move(token));
    if (status != runtime::WaitStatus::ok) {
      co_return false;
    }
  }
  co_return true;
}

namespace {

// The answerer's part, once the offerer has its offer.
asio::awaitable<void> answer_and_connect(Pair& pair, const std::vector<IceServer>& ice_servers,
                                         const PeerOptions& options, SdpEdit edit_answer) {
  // Every result named before it is looked at (runtime/coroutines.md).
  error::Result<AnsweringPeer> created =
      co_await create_answerer_peer(ice_servers, pair.offer_sdp, options);
  AnsweringPeer answering = value_or_throw(std::move(created), "answerer");
  pair.answer_sdp = answering.answer_sdp;
  const std::string applied = edit_answer ? edit_answer(pair.answer_sdp) : pair.answer_sdp;
  error::Result<void> set = co_await set_remote_answer(pair.offerer, applied);
  check(std::move(set), "answer");
  error::Result<WebRtcPeer> channel =
      co_await wait_data_channel(answering.peer_connection, std::move(answering.data_channel_rx));
  pair.answerer = value_or_throw(std::move(channel), "channel");
  const bool open = co_await wait_state(*pair.offerer.data_channel, ChannelState::open);
  require(open, "offerer's channel did not open");
}

}  // namespace

asio::awaitable<Pair> connect_pair(std::vector<IceServer> ice_servers, PeerOptions options,
                                   SdpEdit edit_answer) {
  Pair pair;
  error::Result<WebRtcPeer> offerer = co_await create_offerer_peer(ice_servers, options);
  pair.offerer = value_or_throw(std::move(offerer), "offerer");
  error::Result<std::string> offer = co_await create_offer(pair.offerer);
  pair.offer_sdp = value_or_throw(std::move(offer), "offer");
  co_await answer_and_connect(pair, ice_servers, options, edit_answer);
  co_return pair;
}

asio::awaitable<Pair> connect_pair_to_size_ignoring_offerer(PeerOptions options) {
  // Named, not temporaries inside the co_awaits (runtime/coroutines.md).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::vector<IceServer> no_servers;
  Pair pair;
  std::shared_ptr<PeerConnection> connection =
      value_or_throw(PeerConnection::create(executor, IceConfig{}, options), "offerer");
  pair.offerer = WebRtcPeer{
      connection,
      value_or_throw(connection->create_data_channel(std::string(DATA_CHANNEL_LABEL)), "channel")};
  PromiseReply created = co_await connection->create_description(DescriptionKind::offer);
  GstWebRTCSessionDescription* raw = nullptr;
  require(created.reply != nullptr &&
              gst_structure_get(created.reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                &raw, nullptr),
          "no offer");
  const DescriptionPtr offer(raw);
  GstWebRTCSessionDescription* description = offer.get();
  const PromiseReply set = co_await connection->set_description(SdpSide::local, description);
  require(set.replied, "offer not set");
  co_await wait_ice_gathering(*connection);
  std::optional<std::string> sdp = connection->local_sdp();
  require(sdp.has_value(), "no local description");
  pair.offer_sdp = std::move(*sdp);
  co_await answer_and_connect(pair, no_servers, options, without_max_message_size);
  co_return pair;
}

std::string without_max_message_size(std::string sdp) {
  for (std::size_t at; (at = sdp.find("a=max-message-size:")) != std::string::npos;) {
    sdp.erase(at, sdp.find('\n', at) + 1 - at);
  }
  return sdp;
}

asio::awaitable<void> close_pair(const Pair& pair) {
  co_await close(pair.offerer.peer_connection);
  co_await close(pair.answerer.peer_connection);
}

asio::awaitable<std::vector<std::vector<std::uint8_t>>> Recorder::take(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < count) {
    runtime::Recv<std::vector<std::uint8_t>> message = co_await next();
    if (!message.ok()) {
      break;
    }
    got.push_back(message.take());
  }
  co_return got;
}

namespace {

GstPadProbeReturn drop(GstPad*, GstPadProbeInfo*, gpointer) {
  return GST_PAD_PROBE_DROP;
}

}  // namespace

PathCut::PathCut(const PeerConnection& connection) {
  const auto packets =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  for (const auto& [factory, pad_name] : {std::pair{"nicesrc", "src"}, {"nicesink", "sink"}}) {
    for (const GstPtr<GstElement>& element : elements_of(connection.webrtcbin(), factory)) {
      GstPtr<GstPad> pad(gst_element_get_static_pad(element.get(), pad_name));
      require(pad != nullptr, "nice element without its pad");
      const gulong probe = gst_pad_add_probe(pad.get(), packets, drop, nullptr, nullptr);
      probes_.emplace_back(std::move(pad), probe);
    }
  }
  require(probes_.size() == 2, "the connection has no single nicesrc and nicesink");
}

PathCut::~PathCut() {
  for (auto& [pad, probe] : probes_) {
    gst_pad_remove_probe(pad.get(), probe);
  }
}

asio::awaitable<void> keep_sending(std::shared_ptr<DataChannel> channel,
                                   std::vector<std::uint8_t> message,
                                   std::chrono::milliseconds period) {
  for (;;) {
    (void)send_binary(channel, message);
    co_await runtime::sleep(period);
  }
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace remote_desktop_core::network::webrtc_peer::testing
