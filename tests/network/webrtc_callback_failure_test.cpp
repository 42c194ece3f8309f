// A step that throws inside one of webrtcbin's callbacks stays inside it: when the copy of a
// received message cannot be allocated, the channel ends with a log line, on both sides, and
// the process goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"

namespace {

// Once armed, the next allocation of exactly this many bytes fails. The test's message has a
// size that nothing else allocates, so the failing one is the receiving side's copy of it.
std::atomic<std::size_t> failing_size{0};

void* allocate(std::size_t size) {
  std::size_t armed = failing_size.load();
  if (armed != 0 && size == armed && failing_size.compare_exchange_strong(armed, 0))
    throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

TEST(WebRtcCallbackFailure, AFailedCopyOfAReceivedMessageEndsTheChannelNotTheProcess) {
  // A message flagged as text reaches the channel as a binary one (text_flag.hpp).
  struct Case {
    const char* name;
    bool text;
    const char* callback;
  };
  const Case cases[] = {
      {"binary", false, "on-message-data"},
      {"text", true, "on-message-data"},
  };
  constexpr std::size_t FAILING_SIZE = 12347;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRuntime peers;
    peers.run([&]() -> asio::awaitable<void> {
      Pair pair = co_await connect_pair();
      Recorder at_answerer;
      set_message_handler(pair.answerer.data_channel, at_answerer.handler());
      const Bytes first = pattern(64, 1);
      EXPECT_FALSE(send_binary(pair.offerer.data_channel, first).has_error());
      runtime::Recv<Bytes> delivered = co_await at_answerer.next();
      EXPECT_TRUE(delivered.ok());

      const Bytes failing = pattern(FAILING_SIZE, 2);
      const std::string failing_text(FAILING_SIZE, 'x');
      failing_size.store(FAILING_SIZE);
      if (c.text) {
        gst_webrtc_data_channel_send_string(pair.offerer.data_channel->stack_channel(),
                                            failing_text.c_str());
      } else {
        EXPECT_FALSE(send_binary(pair.offerer.data_channel, failing).has_error());
      }
      co_await expect_closed_both_ways(pair);
      runtime::Recv<Bytes> after = co_await at_answerer.next();
      EXPECT_EQ(after.status(), runtime::WaitStatus::closed) << "nothing after the failure";
      EXPECT_EQ(failing_size.load(), 0u) << "the message's copy was never made";
      failing_size.store(0);
      co_await close_pair(pair);
    }());
    const std::string line = std::string("webrtcbin's ") + c.callback +
                             " callback failed (std::bad_alloc), closing the channel";
    EXPECT_EQ(peers.sink_.count(line), 1u);
  }
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
