// One application state with its command dispatcher in a process of its own, without the
// window, for the end-to-end test. Calls come on the control socket (file descriptor 3; messages
// as in tests/network/control_socket.hpp) as "TAG NAME ARGS_JSON" and are dispatched as the page's
// calls are; each answer goes back, in whatever order the answers come, as
//   "TAG ok json TEXT", "TAG ok bytes HEX" or "TAG err TEXT".
// The identity comes from APPDATA and the server from SIGNALING_URL, as in the program; the ICE
// list is emptied, so that nothing outside this machine is ever contacted. Closing the control
// socket disconnects and ends the driver. Log lines go to standard output.
//
//   command_driver [--local-address A] [--ice-config-timeout-ms N] [--decoder-fails]

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop_app/commands/command_dispatcher.hpp"
#include "remote_desktop_app/signaling_url.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/connection/identity.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/commands/answer_recorder.hpp"
#include "tests/network/control_socket.hpp"
#include "tests/support/deadline.hpp"

namespace {

using namespace remote_desktop_app;
namespace core = remote_desktop_core;
using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr int CONTROL = 3;

// Replies from any thread, one whole message at a time.
class ControlReplies {
 public:
  void send(const std::string& message) {
    std::lock_guard lock(mutex_);
    core::testing::write_message(CONTROL, message);
  }

 private:
  std::mutex mutex_;
};

class ReplySink final : public commands::AnswerSink {
 public:
  ReplySink(std::shared_ptr<ControlReplies> replies, std::string tag)
      : replies_(std::move(replies)), tag_(std::move(tag)) {}
  void json(std::string text) override { replies_->send(tag_ + " ok json " + text); }
  void bytes(std::vector<std::uint8_t> data) override {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
      hex.push_back(HEX[byte >> 4]);
      hex.push_back(HEX[byte & 15]);
    }
    replies_->send(tag_ + " ok bytes " + hex);
  }
  void reject(std::string text) override { replies_->send(tag_ + " err " + text); }

 private:
  std::shared_ptr<ControlReplies> replies_;
  std::string tag_;
};

struct Options {
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds ice_config_timeout = 5s;
  bool decoder_fails = false;
};

int drive(const Options& options) {
  core::log::install();
  auto identity = core::connection::load_user_identity();
  if (!identity) {
    std::fprintf(stderr, "command_driver: %s\n", identity.error().text().c_str());
    return 1;
  }
  core::connection::ConnectionManager manager =
      core::connection::create_connection_manager(signaling_url_from_env());
  manager.config.ice_servers.clear();
  auto state = std::make_shared<state::AppState>(std::move(manager), std::move(*identity));

  commands::connection::CommandOptions command_options;
  command_options.go_online.ice_config_timeout = options.ice_config_timeout;
  command_options.sharing.peer.local_addresses = options.local_addresses;
  command_options.viewing.peer.local_addresses = options.local_addresses;
  if (options.decoder_fails) {
    command_options.devices.decoder =
        []() -> core::error::Result<std::unique_ptr<core::decode::VideoDecoder>> {
      return core::error::CoreError::decoding("Не удалось создать декодер: test");
    };
  }

  auto replies = std::make_shared<ControlReplies>();
  std::optional<core::runtime::Runtime> runtime(std::in_place);
  {
    commands::CommandDispatcher dispatcher(
        state, [&runtime] { return runtime->executor(); }, std::move(command_options));
    while (std::optional<std::string> request = core::testing::read_message(CONTROL)) {
      std::istringstream in(*request);
      std::string tag;
      std::string name;
      std::string args;
      in >> tag >> name;
      std::getline(in >> std::ws, args);
      auto sink = std::make_shared<ReplySink>(replies, tag);
      if (!dispatcher.dispatch(name, args, sink))
        sink->reject("Command " + name + " not found");
    }
    auto done = std::make_shared<commands::testing::AnswerRecorder>();
    dispatcher.dispatch("disconnect", "{}", done);
    done->wait(EVENT_DEADLINE);
  }
  // The state's task handles must not outlive the runtime's executor.
  state.reset();
  runtime.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--decoder-fails") {
      options.decoder_fails = true;
    } else if (key == "--local-address" && i + 1 < argc) {
      options.local_addresses.push_back(argv[++i]);
    } else if (key == "--ice-config-timeout-ms" && i + 1 < argc) {
      options.ice_config_timeout = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: command_driver [--local-address A] [--ice-config-timeout-ms N] "
                   "[--decoder-fails]\n");
      return 2;
    }
  }
  return drive(options);
}
