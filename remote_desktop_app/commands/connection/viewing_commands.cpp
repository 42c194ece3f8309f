#include "remote_desktop_app/commands/connection/viewing_commands.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "remote_desktop_app/commands/connection/identity_commands.hpp"
#include "remote_desktop_app/commands/connection/online_commands.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "remote_desktop_core/stream/decode_task.hpp"

namespace remote_desktop_app::commands::connection {

namespace {

constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = remote_desktop_core::connection;

constexpr const char* NO_RECEIVER = "Сессия без приёмника видео";

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_header(std::span<std::uint8_t, FRAME_PACKET_HEADER_SIZE> out, std::uint64_t seq,
                std::uint32_t width, std::uint32_t height) {
  put_le(out.data(), seq);
  put_le(out.data() + 8, width);
  put_le(out.data() + 12, height);
}

}  // namespace

std::uint8_t jpeg_quality(std::uint32_t level) {
  switch (level) {
    case 0:
      return 55;
    case 2:
      return 90;
    default:
      return 75;
  }
}

std::vector<std::uint8_t> frame_packet(std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> body(FRAME_PACKET_HEADER_SIZE + jpeg.size());
  put_header(std::span(body).first<FRAME_PACKET_HEADER_SIZE>(), seq, width, height);
  std::copy(jpeg.begin(), jpeg.end(), body.begin() + FRAME_PACKET_HEADER_SIZE);
  return body;
}

std::vector<std::uint8_t> frame_packet(const remote_desktop_core::decode::FrameSnapshot& frame,
                                       const std::vector<std::uint8_t>& jpeg) {
  return frame_packet(frame.seq, frame.width, frame.height, jpeg);
}

namespace {

boost::asio::awaitable<CommandResult<std::string>> start_viewing_steps(const Environment& env,
                                                                       std::string peer_id,
                                                                       std::string password) {
  state::AppState& state = *env.state;
  // Before the lock: a cancel from the page while this start waits for it counts.
  core_connection::SetupCancel cancel(*state.cancel_signal);
  auto manager = co_await state.connection_manager->lock();
  OwnIdentity own = co_await read_own_identity(state);
  CommandResult<void> online = co_await go_online_step(env, *manager, std::move(own.peer_id));
  if (!online)
    co_return online.error();
  remote_desktop_core::error::Result<void> viewing = co_await core_connection::run_viewing_session(
      *manager, peer_id, std::move(password), env.options.viewing, std::move(cancel));
  if (!viewing)
    co_return core_error_text(viewing.error());

  if (!manager->session)
    co_return rejection(NO_RECEIVER);
  std::optional<remote_desktop_core::runtime::Receiver<remote_desktop_core::encode::EncodedFrame>>
      frames;
  std::function<void()> request_key_frame;
  {
    auto session = co_await manager->session->lock();
    frames = std::exchange(session->video_rx, std::nullopt);
    request_key_frame = std::move(session->request_key_frame);
  }
  if (!frames) {
    co_await core_connection::end_session(*manager);
    co_return rejection(NO_RECEIVER);
  }
  auto decoder = env.options.devices.decoder();
  if (!decoder) {
    co_await core_connection::end_session(*manager);
    co_return core_error_text(decoder.error());
  }
  auto [view, task] = remote_desktop_core::stream::start_frame_view(
      env.runtime(), std::move(*frames), std::move(*decoder), std::move(request_key_frame));
  {
    auto slot = co_await state.frame_view.lock();
    // The view this one replaces is shown no more.
    if (*slot)
      (*slot)->close();
    *slot = std::move(view);
  }
  {
    auto slot = co_await state.view_task.lock();
    // An earlier decode task runs on until its queue closes.
    *slot = std::move(task);
  }
  logger.info("Приём экрана пира {} запущен", peer_id);
  co_return std::string("Viewing");
}

}  // namespace

boost::asio::awaitable<CommandResult<std::string>> start_viewing(const Environment& env,
                                                                 std::string peer_id,
                                                                 std::string password) {
  logger.info("Подключаемся к экрану пира {}", peer_id);
  std::string target = peer_id;
  CommandResult<std::string> started =
      co_await start_viewing_steps(env, std::move(target), std::move(password));
  if (!started)
    logger.warn("Не удалось подключиться к экрану пира {}: {}", peer_id, started.error().text());
  co_return started;
}

boost::asio::awaitable<CommandResult<std::vector<std::uint8_t>>> next_frame(state::AppState& state,
                                                                            std::uint64_t known_seq,
                                                                            NextFrameWait wait) {
  // The picture is shared with the view, not copied: the decode task never changes a stored
  // picture, it writes the next one elsewhere.
  std::optional<remote_desktop_core::stream::FrameView::Latest> latest;
  // The view the picture comes from, which keeps the encoder between answers.
  std::optional<remote_desktop_core::stream::FrameView> source;
  const auto until = std::chrono::steady_clock::now() + wait.hold;
  for (;;) {
    std::optional<remote_desktop_core::stream::FrameView> watched;
    {
      auto view = co_await state.frame_view.lock();
      if (!*view)
        co_return std::vector<std::uint8_t>{};
      if ((*view)->current_seq() != known_seq) {
        latest = (*view)->latest();
        source = **view;
        break;
      }
      watched = **view;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      co_return std::vector<std::uint8_t>{};
    // Woken by the next store, or at the end of the hold; subscribed before the number is read
    // again, so that a store in between is not missed. A view replaced or dropped meanwhile is
    // found at the next turn: `wait.check` bounds how long that takes.
    std::stop_source stored;
    const auto subscription = watched->on_store([&stored] { stored.request_stop(); });
    if (watched->current_seq() != known_seq)
      continue;
    const std::chrono::steady_clock::duration pause =
        std::min<std::chrono::steady_clock::duration>(until - now, wait.check);
    std::stop_token woken = stored.get_token();
    co_await remote_desktop_core::runtime::sleep(pause, std::move(woken));
  }
  if (!latest)
    co_return std::vector<std::uint8_t>{};
  const remote_desktop_core::decode::DecodedFrame& picture = *latest->frame;
  const std::uint8_t quality = jpeg_quality(state.quality.load(std::memory_order_relaxed));
  std::unique_ptr<remote_desktop_core::decode::JpegEncoder> encoder = source->take_jpeg_encoder();
  if (!encoder)
    encoder = std::make_unique<remote_desktop_core::decode::JpegEncoder>();
  // The header goes in front of the file in the encoder's own buffer: the body is then one copy.
  auto packet = encoder->encode(picture, quality, FRAME_PACKET_HEADER_SIZE);
  if (!packet) {
    source->give_back_jpeg_encoder(std::move(encoder));
    co_return core_error_text(packet.error());
  }
  put_header(packet->first<FRAME_PACKET_HEADER_SIZE>(), latest->seq, picture.width, picture.height);
  std::vector<std::uint8_t> body(packet->begin(), packet->end());
  source->give_back_jpeg_encoder(std::move(encoder));
  latest.reset();
  co_return body;
}

}  // namespace remote_desktop_app::commands::connection
