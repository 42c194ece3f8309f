// The handler on both ends of a real data channel, with the stored password's real hash.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_injector.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
namespace wp = webrtc_peer;

constexpr auto DEADLINE = EVENT_DEADLINE;

TEST(AuthGateChannel, ViewerProvesThePasswordAndBothSidesUseTheChannel) {
  log::CaptureSink sink;
  runtime::Runtime rt{2, 2};
  error::Result<std::string> hash = connection::hash_password("correct horse");
  ASSERT_FALSE(hash.has_error());
  auto injector = std::make_unique<test::RecordingInjector>();
  auto injected = injector->record();

  auto session = [&]() -> asio::awaitable<wp::testing::Pair> {
    wp::testing::Pair pair = co_await wp::testing::connect_pair();
    AttachedHandler sharing =
        attach_message_handler(pair.offerer, std::move(injector),
                               create_auth_gate(*hash, 5ms, connection::verify_password));
    AttachedHandler viewing = attach_message_handler(pair.answerer, nullptr, nullptr);

    // A wrong password: the viewer gives up at the first refusal; the sharing side waits on.
    EXPECT_FALSE(wp::send_auth_request(pair.answerer, "horse correct").has_error());
    std::optional<error::Result<void>> refused = co_await auth_gate_wait(viewing.auth, DEADLINE);
    EXPECT_TRUE(refused && refused->has_error());
    if (refused && refused->has_error()) {
      EXPECT_EQ(refused->error().text(), "Ошибка авторизации: Неверный пароль");
    }
    EXPECT_EQ(sharing.auth.borrow(), AuthState{AuthState::Pending{}});

    EXPECT_FALSE(wp::send_auth_request(pair.answerer, "correct horse").has_error());
    std::optional<error::Result<void>> accepted = co_await auth_gate_wait(sharing.auth, DEADLINE);
    EXPECT_TRUE(accepted && !accepted->has_error());
    // The viewer's cell follows every answer: the refusal, then the acceptance.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, DEADLINE);
    while (viewing.auth.borrow() != AuthState{AuthState::Authorized{}}) {
      std::stop_token token = limit.token();
      const runtime::WaitStatus status = co_await viewing.auth.changed(std::move(token));
      if (status != runtime::WaitStatus::ok) {
        ADD_FAILURE() << "the viewer never saw the acceptance";
        break;
      }
    }

    // Input goes to the sharing side's injector, video to the viewer's queue.
    const input::InputEvent click = input::MouseDown{input::MouseButton::Left, 10, 20};
    EXPECT_FALSE(
        wp::send_binary(pair.answerer.data_channel, encode_input_message(click)).has_error());
    const encode::EncodedFrame frame{{0, 0, 0, 1, 0x65, 0x88}, 1234, true};
    EXPECT_FALSE(wp::send_frame(pair.offerer, encode_frame_message(frame)).has_error());
    std::stop_token token = limit.token();
    runtime::Recv<encode::EncodedFrame> got = co_await viewing.frames.recv(std::move(token));
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got.value().data, frame.data);
      EXPECT_EQ(got.value().timestamp, frame.timestamp);
      EXPECT_TRUE(got.value().keyframe);
    }
    co_return pair;
  };
  wp::testing::Pair pair = rt.block_on(session());

  // Closing ends the delivery: the click must have been injected before.
  EXPECT_TRUE(injected->wait_for_events(1, DEADLINE));
  rt.block_on(wp::testing::close_pair(pair));
  EXPECT_EQ(injected->events(),
            (std::vector<input::InputEvent>{input::MouseDown{input::MouseButton::Left, 10, 20}}));
  EXPECT_EQ(sink.messages("remote_desktop_core::network::auth_gate"),
            (std::vector<std::string>{"Неверный пароль, попытка 1, пауза 1 с", "Пароль принят"}));
}

}  // namespace
}  // namespace remote_desktop_core::network::auth_gate
