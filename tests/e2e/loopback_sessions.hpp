#pragma once

// The fixture of the tests that run both session flows in one process against the test
// signaling server, with every peer on loopback.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_core::connection {

inline constexpr const char* SHARER = "111-111-111";
inline constexpr const char* VIEWER = "222-222-222";
inline constexpr const char* PASSWORD = "correct horse";

inline std::string text_of(const error::Result<void>& result) {
  return result.has_error() ? result.error().text() : "success";
}

class LoopbackSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An "ice-config" without payload ends every go-online step at once.
    server_.set_after_register({remote_desktop_tests::SignalingServer::ice_config_message("null")});
    sharing_.peer.local_addresses = {"127.0.0.1"};
    viewing_.peer.local_addresses = {"127.0.0.1"};
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  remote_desktop_tests::SignalingServer server_;
  runtime::Runtime runtime_{2, 2};
  log::CaptureSink log_;
  SharingOptions sharing_;
  ViewingOptions viewing_;
  std::string hash_ = hash_password(PASSWORD).value();
};

}  // namespace remote_desktop_core::connection
