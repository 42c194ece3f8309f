// signaling-test-server --listen ADDRESS:PORT
// Serves the test signaling server (ws) until interrupted, so that two instances of the
// application on one machine can be connected by hand. Right after every registration it sends
// "ice-config" without a payload: the instance stops waiting for one at once and keeps its own
// ICE servers (an empty "iceServers" list would keep them too, but is reported as unreadable).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/signaling_server.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: signaling-test-server --listen ADDRESS:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--listen")
    return usage();
  std::string listen = argv[2];
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return usage();
  std::string address = listen.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  char* end = nullptr;
  long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535)
    return usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    remote_desktop_tests::SignalingServerOptions options;
    options.address = address;
    options.port = static_cast<std::uint16_t>(port);
    remote_desktop_tests::SignalingServer server(std::move(options));
    server.set_after_register({remote_desktop_tests::SignalingServer::ice_config_message("null")});
    std::printf("listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling-test-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
