// One installation of the core in a process of its own, for the end-to-end test and the session
// benchmark. It keeps a connection manager, a password hash and a viewer's frame view the way
// the application does, and performs what its controller asks on the control socket (file
// descriptor 3; messages as in tests/network/control_socket.hpp). A request is
// "TAG VERB ARGS..." and is answered by "TAG ok TEXT" or "TAG err TEXT"; requests run
// concurrently, each as a task of its own, so a cancel reaches a set-up that is still waiting.
// What the listening task does is reported unasked, as "event sharing PEER",
// "event share-failed TEXT" and "event listen-ended TEXT". The driver ends, ending its session,
// when the control socket closes. Log lines go to standard output.
//
//   session_driver --signaling URL --id ID [--password PW] [--local-address ADDRESS]
//                  [--fps N] [--ice-config-timeout-ms N] [--marker-log FILE]
//   session_driver paint --display D --seconds S --fps N --picture text|sparse --log FILE
//
// Requests:
//   online                      the go-online step, unless the manager has a signaling client
//   listen                      answers every "connect-request" on that client with a session
//   share PEER                  prepares capture, goes online afresh and shares toward PEER
//   view PEER PASSWORD          goes online afresh, views PEER and starts decoding
//   frame PATH AFTER WAIT_MS    waits up to WAIT_MS for a picture newer than AFTER and writes
//                               it to PATH as JPEG; answers "SEQ WIDTH HEIGHT"
//   input JSON                  sends one input event to the peer of the session
//   cancel                      fires the manager's cancellation signal
//   disconnect                  fires it, ends the session and drops the frame view
//   stats                       "key=value ..." of the devices, CPU time and peak memory

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/capture/capturer_factory.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
#include "remote_desktop_core/decode/openh264_decoder.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "remote_desktop_core/stream/decode_task.hpp"
#include "tests/e2e/observed_devices.hpp"
#include "tests/e2e/online_flags.hpp"
#include "tests/e2e/painter.hpp"
#include "tests/network/control_socket.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace remote_desktop_core;
using connection::ConnectionManager;
using error::CoreError;
using error::Result;

constexpr int CONTROL = 3;
// The bitrate the application's share preparation gives the encoder.
constexpr std::uint32_t BITRATE = 2'000'000;

struct Options {
  e2e::OnlineFlags online{.ice_config_timeout = connection::ICE_CONFIG_TIMEOUT};
  std::string password;
  std::uint32_t fps = connection::DEFAULT_FPS;
  std::string marker_log;
};

struct Reply {
  bool ok = false;
  std::string text;
};

Reply failed(const CoreError& error) {
  return {false, error.text()};
}

// The viewer's frame view and the task that decodes into it, as the application keeps them.
struct View {
  std::optional<stream::FrameView> frames;
  std::optional<runtime::Task> task;
};

class Driver {
 public:
  Driver(Options options, runtime::Runtime& runtime)
      : options_(std::move(options)), runtime_(runtime), manager_(options_.online.manager()) {
    if (!options_.password.empty()) {
      Result<std::string> hash = connection::hash_password(options_.password);
      if (hash.has_error())
        throw std::runtime_error(hash.error().text());
      password_hash_ = std::move(*hash);
    }
    if (!options_.marker_log.empty()) {
      std::FILE* file = std::fopen(options_.marker_log.c_str(), "w");
      if (file == nullptr)
        throw std::runtime_error("cannot write " + options_.marker_log);
      markers_.reset(file, [](std::FILE* open) { std::fclose(open); });
    }
  }

  // Nothing leaves this machine: no STUN server, host candidates on the given addresses only.
  asio::awaitable<void> start() {
    auto manager = co_await manager_.lock();
    manager->config.ice_servers.clear();
    cancel_ = manager->cancel;
  }

  asio::awaitable<Reply> handle(std::string verb, std::vector<std::string> args);
  asio::awaitable<void> shutdown();
  void report(const std::string& text);

 private:
  asio::awaitable<Reply> online();
  asio::awaitable<Reply> listen();
  asio::awaitable<Reply> share(std::string peer);
  asio::awaitable<Reply> view(std::string peer, std::string password);
  asio::awaitable<Reply> frame(std::string path, std::uint64_t after,
                               std::chrono::milliseconds wait);
  asio::awaitable<Reply> input(std::string json);
  asio::awaitable<Reply> disconnect();
  Reply stats() const;

  asio::awaitable<void> run_listening(std::shared_ptr<network::signaling::SignalingClient> client);
  asio::awaitable<Result<void>> go_online(ConnectionManager& manager);
  Result<void> prepare_share(ConnectionManager& manager);
  asio::awaitable<Result<void>> start_decoding(ConnectionManager& manager);

  connection::SharingOptions sharing_options() const {
    connection::SharingOptions options;
    options.peer.local_addresses = options_.online.local_addresses;
    return options;
  }
  connection::ViewingOptions viewing_options() const {
    connection::ViewingOptions options;
    options.peer.local_addresses = options_.online.local_addresses;
    return options;
  }

  const Options options_;
  runtime::Runtime& runtime_;
  std::string password_hash_;
  std::shared_ptr<runtime::Notify> cancel_;
  runtime::AsyncMutex<ConnectionManager> manager_;
  runtime::AsyncMutex<View> view_;
  runtime::AsyncMutex<std::optional<runtime::Task>> listening_;

  mutable std::mutex records_mutex_;
  std::shared_ptr<e2e::SharingRecord> sharing_ = std::make_shared<e2e::SharingRecord>();
  std::shared_ptr<e2e::ViewingRecord> viewing_ = std::make_shared<e2e::ViewingRecord>();

  // Empty without --marker-log.
  std::shared_ptr<std::FILE> markers_;

  std::mutex control_mutex_;
};

void Driver::report(const std::string& text) {
  std::lock_guard lock(control_mutex_);
  testing::write_message(CONTROL, text);
}

asio::awaitable<Result<void>> Driver::go_online(ConnectionManager& manager) {
  co_return co_await options_.online.go_online(manager);
}

asio::awaitable<Reply> Driver::online() {
  auto manager = co_await manager_.lock();
  if (!manager->signaling) {
    Result<void> connected = co_await go_online(*manager);
    if (connected.has_error())
      co_return failed(connected.error());
  }
  co_return Reply{true, "Online"};
}

// The share preparation: fresh devices in the empty slots, the frame rate of this driver.
Result<void> Driver::prepare_share(ConnectionManager& manager) {
  if (!manager.capturer) {
    Result<std::unique_ptr<capture::ScreenCapturer>> capturer = capture::create_screen_capturer();
    if (capturer.has_error())
      return capturer.error();
    auto record = std::make_shared<e2e::SharingRecord>();
    {
      std::lock_guard lock(records_mutex_);
      sharing_ = record;
    }
    manager.set_capturer(std::make_unique<e2e::ObservedCapturer>(std::move(*capturer), record));
    manager.encoder.reset();
  }
  if (!manager.encoder) {
    auto encoder = encode::create_h264_encoder(manager.capturer->capturer_width(),
                                               manager.capturer->capturer_height(), BITRATE);
    if (encoder.has_error())
      return encoder.error();
    std::lock_guard lock(records_mutex_);
    manager.set_encoder(std::make_unique<e2e::ObservedEncoder>(std::move(*encoder), sharing_));
  }
  if (!manager.injector) {
    auto injector = input::create_input_injector();
    if (injector.has_error())
      return injector.error();
    manager.set_injector(std::move(*injector));
  }
  manager.set_frame_rate(options_.fps);
  return Result<void>{};
}

asio::awaitable<void> Driver::run_listening(
    std::shared_ptr<network::signaling::SignalingClient> client) {
  // As the application's listening task: what was requested before is left unanswered.
  const connection::ConnectRequestAge age{std::chrono::steady_clock::now(),
                                          connection::CONNECT_REQUEST_MAX_AGE};
  for (;;) {
    Result<std::string> peer = co_await connection::wait_connect_request(client, age);
    if (peer.has_error()) {
      report("event listen-ended " + peer.error().text());
      co_return;
    }
    auto manager = co_await manager_.lock();
    Result<void> prepared = prepare_share(*manager);
    if (prepared.has_error()) {
      report("event share-failed " + prepared.error().text());
      continue;
    }
    const connection::SharingOptions options = sharing_options();
    Result<void> shared =
        co_await connection::run_sharing_session(*manager, *peer, password_hash_, options);
    report(shared.has_error() ? "event share-failed " + shared.error().text()
                              : "event sharing " + *peer);
  }
}

asio::awaitable<Reply> Driver::listen() {
  std::shared_ptr<network::signaling::SignalingClient> client;
  {
    auto manager = co_await manager_.lock();
    client = manager->signaling;
  }
  if (!client)
    co_return Reply{false, "not online"};
  auto listening = co_await listening_.lock();
  if (*listening)
    (*listening)->abort();
  *listening = runtime_.spawn(run_listening(std::move(client)), "listening");
  co_return Reply{true, "Listening"};
}

asio::awaitable<Reply> Driver::share(std::string peer) {
  auto manager = co_await manager_.lock();
  Result<void> prepared = prepare_share(*manager);
  if (prepared.has_error())
    co_return failed(prepared.error());
  Result<void> connected = co_await go_online(*manager);
  if (connected.has_error())
    co_return failed(connected.error());
  const connection::SharingOptions options = sharing_options();
  Result<void> shared =
      co_await connection::run_sharing_session(*manager, std::move(peer), password_hash_, options);
  if (shared.has_error())
    co_return failed(shared.error());
  co_return Reply{true, "Sharing"};
}

// Takes the stored session's frame queue and decodes it into a new frame view, replacing the
// one before.
asio::awaitable<Result<void>> Driver::start_decoding(ConnectionManager& manager) {
  std::optional<runtime::Receiver<encode::EncodedFrame>> frames;
  {
    auto record = co_await manager.session->lock();
    frames = std::exchange(record->video_rx, std::nullopt);
  }
  if (!frames)
    co_return CoreError::connection("no video receiver");
  auto decoder = decode::create_h264_decoder();
  if (decoder.has_error())
    co_return decoder.error();
  auto record = std::make_shared<e2e::ViewingRecord>();
  {
    std::lock_guard lock(records_mutex_);
    viewing_ = record;
  }
  e2e::MarkerSink sink;
  if (markers_) {
    sink = [file = markers_](std::uint32_t marker, std::chrono::steady_clock::time_point at) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
      std::fprintf(file.get(), "%u %lld\n", marker, static_cast<long long>(ns.count()));
      std::fflush(file.get());
    };
  }
  auto observed =
      std::make_unique<e2e::ObservedDecoder>(std::move(*decoder), record, std::move(sink));
  auto [view, task] =
      stream::start_frame_view(runtime_.executor(), std::move(*frames), std::move(observed));
  auto current = co_await view_.lock();
  if (current->task)
    current->task->abort();
  current->frames = std::move(view);
  current->task = std::move(task);
  co_return Result<void>{};
}

asio::awaitable<Reply> Driver::view(std::string peer, std::string password) {
  auto manager = co_await manager_.lock();
  Result<void> connected = co_await go_online(*manager);
  if (connected.has_error())
    co_return failed(connected.error());
  const connection::ViewingOptions options = viewing_options();
  Result<void> viewed = co_await connection::run_viewing_session(*manager, std::move(peer),
                                                                 std::move(password), options);
  if (viewed.has_error())
    co_return failed(viewed.error());
  Result<void> decoding = co_await start_decoding(*manager);
  if (decoding.has_error())
    co_return failed(decoding.error());
  co_return Reply{true, "Viewing"};
}

asio::awaitable<Reply> Driver::frame(std::string path, std::uint64_t after,
                                     std::chrono::milliseconds wait) {
  std::optional<stream::FrameView> frames;
  {
    auto view = co_await view_.lock();
    frames = view->frames;
  }
  if (!frames)
    co_return Reply{false, "no frame view"};
  // The frame view has no change signal; the command layer polls it too.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (frames->current_seq() <= after && std::chrono::steady_clock::now() < deadline)
    co_await runtime::sleep(5ms);
  std::optional<decode::FrameSnapshot> latest = frames->latest_frame();
  if (!latest || frames->current_seq() <= after)
    co_return Reply{false, fmt::format("no picture after {}", after)};
  Result<std::vector<std::uint8_t>> jpeg = decode::encode_jpeg(*latest, 90);
  if (jpeg.has_error())
    co_return failed(jpeg.error());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(jpeg->data()),
            static_cast<std::streamsize>(jpeg->size()));
  if (!out)
    co_return Reply{false, "cannot write " + path};
  co_return Reply{true, fmt::format("{} {} {}", latest->seq, latest->width, latest->height)};
}

asio::awaitable<Reply> Driver::input(std::string json) {
  auto event = input::deserialize_input_event(json);
  if (event.has_error())
    co_return Reply{false, "unreadable input event"};
  auto manager = co_await manager_.lock();
  Result<void> sent = co_await connection::send_input_event(*manager, *event);
  if (sent.has_error())
    co_return failed(sent.error());
  co_return Reply{true, "Sent"};
}

asio::awaitable<Reply> Driver::disconnect() {
  cancel_->notify_waiters();
  {
    auto manager = co_await manager_.lock();
    co_await connection::end_session(*manager);
  }
  auto view = co_await view_.lock();
  if (view->task)
    view->task->abort();
  view->task.reset();
  view->frames.reset();
  co_return Reply{true, "Disconnected"};
}

Reply Driver::stats() const {
  std::shared_ptr<e2e::SharingRecord> sharing;
  std::shared_ptr<e2e::ViewingRecord> viewing;
  {
    std::lock_guard lock(records_mutex_);
    sharing = sharing_;
    viewing = viewing_;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu_us = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec;
  };
  const long long cpu_ms = (cpu_us(usage.ru_utime) + cpu_us(usage.ru_stime)) / 1000;
  return Reply{
      true,
      fmt::format("captures={} encodes={} encoded_bytes={} largest_frame={} "
                  "capturer_alive={} encoder_alive={} packets={} pictures={} cpu_ms={} "
                  "peak_rss_kb={}",
                  sharing->captures.load(), sharing->encodes.load(), sharing->encoded_bytes.load(),
                  sharing->largest_frame.load(), sharing->capturer_alive.load() ? 1 : 0,
                  sharing->encoder_alive.load() ? 1 : 0, viewing->packets.load(),
                  viewing->pictures.load(), cpu_ms, usage.ru_maxrss)};
}

std::uint64_t number(const std::string& text) {
  return std::stoull(text);
}

asio::awaitable<Reply> Driver::handle(std::string verb, std::vector<std::string> args) {
  try {
    if (verb == "online" && args.empty())
      co_return co_await online();
    if (verb == "listen" && args.empty())
      co_return co_await listen();
    if (verb == "share" && args.size() == 1)
      co_return co_await share(args[0]);
    if (verb == "view" && args.size() == 2)
      co_return co_await view(args[0], args[1]);
    if (verb == "frame" && args.size() == 3) {
      const auto seq = number(args[1]);
      const std::chrono::milliseconds wait(number(args[2]));
      co_return co_await frame(args[0], seq, wait);
    }
    if (verb == "input" && args.size() == 1)
      co_return co_await input(args[0]);
    if (verb == "cancel" && args.empty()) {
      cancel_->notify_waiters();
      co_return Reply{true, "Cancelled"};
    }
    if (verb == "disconnect" && args.empty())
      co_return co_await disconnect();
    if (verb == "stats" && args.empty())
      co_return stats();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  co_return Reply{false, "bad request: " + verb};
}

asio::awaitable<void> Driver::shutdown() {
  std::optional<runtime::Task> listening;
  {
    auto slot = co_await listening_.lock();
    listening = std::exchange(*slot, std::nullopt);
  }
  // The listening task works on this driver: it must have ended before the driver goes.
  if (listening) {
    listening->abort();
    co_await listening->join();
  }
  co_await disconnect();
}

// "TAG VERB ARGS": an input event's JSON is one argument, the rest of the line.
asio::awaitable<void> serve(std::shared_ptr<Driver> driver, std::string request) {
  std::istringstream in(request);
  std::string tag;
  std::string verb;
  in >> tag >> verb;
  std::vector<std::string> args;
  if (verb == "input") {
    std::string rest;
    std::getline(in >> std::ws, rest);
    args.push_back(rest);
  } else {
    for (std::string arg; in >> arg;)
      args.push_back(arg);
  }
  Reply reply = co_await driver->handle(verb, std::move(args));
  driver->report(tag + (reply.ok ? " ok " : " err ") + reply.text);
}

int drive(Options options) {
  runtime::Runtime runtime;
  auto driver = std::make_shared<Driver>(std::move(options), runtime);
  runtime.block_on(driver->start());
  while (std::optional<std::string> request = testing::read_message(CONTROL))
    runtime.spawn(serve(driver, std::move(*request)), "request");
  runtime.block_on(driver->shutdown());
  driver.reset();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: session_driver --signaling URL --id ID [--password PW] "
               "[--local-address A] [--fps N] [--ice-config-timeout-ms N] [--marker-log FILE]\n"
               "       session_driver paint --display D --seconds S --fps N "
               "--picture text|sparse --log FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "paint") {
      e2e::PaintOptions paint;
      for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "--display") {
          paint.display = value;
        } else if (key == "--seconds") {
          paint.seconds = std::stod(value);
        } else if (key == "--fps") {
          paint.fps = std::stoi(value);
        } else if (key == "--picture") {
          paint.sparse = value == "sparse";
        } else if (key == "--log") {
          paint.log = value;
        } else {
          return usage();
        }
      }
      return e2e::paint(paint);
    }
    Options options;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      const std::string& key = args[i];
      const std::string& value = args[i + 1];
      if (options.online.take(key, value))
        continue;
      if (key == "--password") {
        options.password = value;
      } else if (key == "--fps") {
        options.fps = static_cast<std::uint32_t>(std::stoul(value));
      } else if (key == "--marker-log") {
        options.marker_log = value;
      } else {
        return usage();
      }
    }
    if (!options.online.complete() || args.size() % 2 != 0)
      return usage();
    return drive(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_driver: %s\n", e.what());
    return 1;
  }
}
