#pragma once

// What each test of the wrapper runs on: a runtime of its own, with the log captured for as long
// as the runtime's tasks may write to it.

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/webrtc_pair.hpp"

namespace remote_desktop_core::network::webrtc_peer::testing {

struct PeerRuntime {
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  log::CaptureSink sink_;
  runtime::Runtime runtime_{2, 2};
};

class WebRtcTest : public ::testing::Test, protected PeerRuntime {};

// The answerer's channel closes, and then the offerer's, as the close's stream reset reaches it.
inline asio::awaitable<void> expect_closed_both_ways(const Pair& pair) {
  const bool answerer_closed =
      co_await wait_state(*pair.answerer.data_channel, ChannelState::closed);
  EXPECT_TRUE(answerer_closed);
  const bool offerer_closed = co_await wait_state(*pair.offerer.data_channel, ChannelState::closed);
  EXPECT_TRUE(offerer_closed);
}

}  // namespace remote_desktop_core::network::webrtc_peer::testing
