#pragma once

// The fixture of the tests that run both session flows in one process against the test
// signaling server, with every peer on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/fake_injector.hpp"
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

  // A manager behind its mutex, as the application keeps it, registered under `id` with no ICE
  // servers (nothing leaves loopback) and scripted devices; what its capturer was asked for is
  // in `capture_`.
  SharedManager shared_online(const std::string& id) {
    SharedManager shared =
        share_connection_manager(create_connection_manager(server_.url("/vantu/ws")));
    auto manager = run(shared->lock());
    manager->config.ice_servers.clear();
    EXPECT_EQ(text_of(run(connect_signaling(id, *manager))), "success");
    auto capturer = std::make_unique<test::ScriptedCapturer>(64, 48);
    capture_ = capturer->record();
    manager->set_capturer(std::move(capturer));
    manager->set_encoder(std::make_unique<test::ScriptedEncoder>());
    manager->set_injector(std::make_unique<test::RecordingInjector>());
    return shared;
  }

  remote_desktop_tests::SignalingServer server_;
  runtime::Runtime runtime_{2, 2};
  log::CaptureSink log_;
  SharingOptions sharing_;
  ViewingOptions viewing_;
  std::string hash_ = hash_password(PASSWORD).value();
  std::shared_ptr<test::ScriptedCapturer::Record> capture_;
};

}  // namespace remote_desktop_core::connection
