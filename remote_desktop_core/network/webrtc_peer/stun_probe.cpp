/*
 * Finds which of several STUN servers answers first and returns it as a URL of the IPv4 address
 * that answered. Each URL becomes a host and port, each name is resolved on the blocking pool, and
 * both the resolutions and the received datagrams come through one unbounded channel to the probe
 * loop, which alone keeps the transaction map and the server addresses. A reader task on its own
 * strand receives datagrams, and sends are posted to that same strand. The loop resends every
 * round until a validated Binding success arrives from the asked address, or the whole deadline
 * passes; the reader is aborted on every way out.
 */
#include "remote_desktop_core/network/webrtc_peer/stun_probe.hpp"

#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Lost requests or responses are covered by sending again, so a single lost datagram delays a
// server's answer by at most about one interval.
constexpr std::chrono::milliseconds RESEND_INTERVAL{250};
constexpr std::uint16_t DEFAULT_PORT = 3478;

struct Target {
  std::string host;
  std::uint16_t port = DEFAULT_PORT;
};

// Host and port of "stun://host[:port]"; nothing for an IPv6 literal or a port that is none.
std::optional<Target> target_of(std::string_view url) {
  constexpr std::string_view scheme = "stun://";
  if (!url.starts_with(scheme))
    return std::nullopt;
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('?'));
  if (url.empty() || url.front() == '[')
    return std::nullopt;
  const std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos)
    return Target{std::string(url)};
  unsigned port = 0;
  const char* end = url.data() + url.size();
  const auto [stop, error] = std::from_chars(url.data() + colon + 1, end, port);
  if (error != std::errc{} || stop != end || port == 0 || port > 65535 || colon == 0)
    return std::nullopt;
  return Target{std::string(url.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// The server's first IPv4 address; nothing when the name does not resolve. Blocks.
std::optional<udp::endpoint> resolve(const Target& target) {
  // A private io_context exists only for this synchronous resolve, which blocks the calling
  // thread, so callers run it through post_blocking; only IPv4 results are requested and the first
  // is kept.
  asio::io_context context;
  udp::resolver resolver(context);
  boost::system::error_code error;
  const udp::resolver::results_type results = resolver.resolve(
      udp::v4(), target.host, std::to_string(target.port), udp::resolver::numeric_service, error);
  if (error || results.empty())
    return std::nullopt;
  return results.begin()->endpoint();
}

// Sent even when resolution fails (address empty), so that the loop can count how many look-ups
// are still outstanding; `server` indexes targets.
struct Resolved {
  std::size_t server;
  std::optional<udp::endpoint> address;
};
struct Datagram {
  std::vector<std::uint8_t> bytes;
  udp::endpoint from;
};
using ProbeEvent = std::variant<Resolved, Datagram>;

// Hands every datagram that reaches the socket to `events`, until aborted.
asio::awaitable<void> read_datagrams(std::shared_ptr<udp::socket> socket,
                                     runtime::Sender<ProbeEvent> events) {
  std::array<std::uint8_t, 1500> buffer{};
  udp::endpoint from;
  constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
  const asio::mutable_buffer into = asio::buffer(buffer);
  for (;;) {
    auto [error, size] = co_await socket->async_receive_from(into, from, as_tuple);
    if (!error) {
      // The received bytes are copied out of the reused buffer before the next receive overwrites
      // it.
      events.try_send(Datagram{{buffer.begin(), buffer.begin() + static_cast<long>(size)}, from});
    } else if (error != asio::error::connection_refused) {
      co_return;  // aborted, or the socket is unusable
    }
  }
}

using TransactionId = std::array<std::uint8_t, STUN_MESSAGE_TRANS_ID_LEN>;

// The server of our transaction that `datagram` answers with a Binding success, sent from the
// address that server was asked at; nothing for any other datagram. Anyone who learns a
// transaction ID could otherwise answer for a server that is down, from anywhere.
std::optional<std::size_t> answered(StunAgent& agent, const Datagram& datagram,
                                    const std::map<TransactionId, std::size_t>& transactions,
                                    const std::vector<std::optional<udp::endpoint>>& addresses) {
  const std::vector<std::uint8_t>& bytes = datagram.bytes;
  StunMessage message;
  // The agent ignores credentials, so no key callback is given; error responses and requests fail
  // the method or class test.
  if (stun_agent_validate(&agent, &message, bytes.data(), bytes.size(), nullptr, nullptr) !=
          STUN_VALIDATION_SUCCESS ||
      stun_message_get_method(&message) != STUN_BINDING ||
      stun_message_get_class(&message) != STUN_RESPONSE) {
    return std::nullopt;
  }
  TransactionId id{};
  stun_message_id(&message, id.data());
  const auto server = transactions.find(id);
  // Entries exist only for servers already resolved, so addresses[...] holds a value here; a reply
  // from another endpoint carrying a known ID is dropped.
  if (server == transactions.end() || addresses[server->second] != datagram.from)
    return std::nullopt;
  return server->second;
}

// Aborts the reader however the probe ends, an abort of the probe included.
struct AbortOnExit {
  // Declared after the task it refers to, so it is destroyed, and aborts the reader, before the
  // task itself goes.
  runtime::Task& task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

asio::awaitable<std::optional<std::string>> first_answering_stun_server(
    std::vector<std::string> servers, std::chrono::steady_clock::duration timeout) {
  // urls[i] keeps the original text of targets[i] for the log; URLs that fail to parse are dropped
  // without a word.
  std::vector<Target> targets;
  std::vector<std::string> urls;
  for (const std::string& url : servers) {
    if (std::optional<Target> target = target_of(url)) {
      targets.push_back(std::move(*target));
      urls.push_back(url);
    }
  }
  if (targets.empty())
    co_return std::nullopt;

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Bound to port 0 for an ephemeral port; shared with the reader and with every posted send,
  // which may run after this frame moves on.
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code error;
  socket->open(udp::v4(), error);
  if (!error)
    socket->bind(udp::endpoint(udp::v4(), 0), error);
  if (error) {
    logger.warn("STUN servers not asked, no UDP socket: {}", error.message());
    co_return std::nullopt;
  }
  auto [events_tx, events] = runtime::make_unbounded_channel<ProbeEvent>();
  // Every use of the socket happens on the reader's strand.
  runtime::Task reader = runtime::spawn(executor, read_datagrams(socket, events_tx), "STUN probe");
  const AbortOnExit stop_reader{reader};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Each job owns a copy of the sender and of its target; results may arrive in any order,
    // tagged with their index.
    runtime::post_blocking(executor, [tx = events_tx, i, target = targets[i]]() mutable {
      tx.try_send(Resolved{i, resolve(target)});
    });
  }

  StunAgent agent;
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  std::map<TransactionId, std::size_t> transactions;
  std::vector<std::optional<udp::endpoint>> addresses(targets.size());
  std::size_t unresolved = targets.size();
  // Each call makes a fresh transaction ID, and older IDs stay in the map, so a late answer to an
  // earlier resend still wins. A zero length means building the request failed and that round is
  // skipped for the server.
  auto ask = [&](std::size_t server) {
    auto request = std::make_shared<std::vector<std::uint8_t>>(STUN_MAX_MESSAGE_SIZE_IPV4);
    StunMessage message;
    const std::size_t length =
        stun_usage_bind_create(&agent, &message, request->data(), request->size());
    if (length == 0)
      return;
    request->resize(length);
    TransactionId id{};
    stun_message_id(&message, id.data());
    transactions[id] = server;
    asio::post(reader.executor(), [socket, request, to = *addresses[server]] {
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(*request), to, 0, ignored);
    });
  };

  // `whole` bounds the probe; each pass waits on a link of it and a round deadline ending at the
  // next resend. With 1500 ms, resends fall at 250, 500, … ms after the start.
  runtime::Deadline whole(executor, timeout);
  Clock::time_point next_round = Clock::now() + RESEND_INTERVAL;
  std::optional<std::size_t> winner;
  while (!winner && !whole.expired()) {
    if (Clock::now() >= next_round) {
      for (std::size_t server = 0; server < addresses.size(); ++server) {
        if (addresses[server])
          ask(server);
      }
      next_round = Clock::now() + RESEND_INTERVAL;
    }
    runtime::Deadline round(executor, next_round - Clock::now());
    runtime::StopLink stop(whole.token(), round.token());
    std::stop_token token = stop.token();
    runtime::Recv<ProbeEvent> event = co_await events.recv(std::move(token));
    // A deadline stopped the wait; the loop condition and the resend check decide what happens
    // next.
    if (!event.ok())
      continue;
    if (auto* resolved = std::get_if<Resolved>(&event.value())) {
      --unresolved;
      addresses[resolved->server] = resolved->address;
      if (resolved->address)
        ask(resolved->server);
      const bool any = std::any_of(addresses.begin(), addresses.end(),
                                   [](const auto& address) { return address.has_value(); });
      // When every look-up has failed there is nothing to wait for, so the probe ends before the
      // time-out.
      if (unresolved == 0 && !any)
        break;  // no name resolved: nobody to wait for
    } else {
      // Datagrams that answer none of the transactions give nothing, and the loop continues.
      winner = answered(agent, std::get<Datagram>(event.value()), transactions, addresses);
    }
  }
  if (!winner) {
    logger.warn("No STUN server of {} answered, gathering without one", targets.size());
    co_return std::nullopt;
  }
  const udp::endpoint& address = *addresses[*winner];
  std::string chosen =
      "stun://" + address.address().to_string() + ":" + std::to_string(address.port());
  logger.info("STUN server {} answered first, using {}", urls[*winner], chosen);
  co_return chosen;
}

}  // namespace remote_desktop_core::network::webrtc_peer
