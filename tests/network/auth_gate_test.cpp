#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"
#include "remote_desktop_core/network/auth_gate/auth_state.hpp"
#include "remote_desktop_core/network/auth_gate/key_frame_requester.hpp"
#include "remote_desktop_core/network/auth_gate/queued_frame_bytes.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_injector.hpp"
#include "tests/support/recording_input_platform.hpp"

namespace remote_desktop_core::network::auth_gate {

// Found by the test framework through the type's namespace.
void PrintTo(const AuthState& state, std::ostream* out) {
  if (std::holds_alternative<AuthState::Pending>(state.value)) {
    *out << "Pending";
  } else if (std::holds_alternative<AuthState::Authorized>(state.value)) {
    *out << "Authorized";
  } else {
    *out << "Rejected(\"" << std::get<AuthState::Rejected>(state.value).reason << "\")";
  }
}

namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view CHANNEL = "remote_desktop_core::network::webrtc_peer";
constexpr std::string_view GATE = "remote_desktop_core::network::auth_gate";
constexpr auto SHORT_PAUSE_UNIT = 5ms;
constexpr std::string_view RIGHT_PASSWORD = "correct horse";
const std::string kWrong(WRONG_PASSWORD_TEXT);
const std::string kTooMany(TOO_MANY_ATTEMPTS_TEXT);

const AuthState PENDING{AuthState::Pending{}};
const AuthState AUTHORIZED{AuthState::Authorized{}};
AuthState rejected(std::string reason) {
  return AuthState{AuthState::Rejected{std::move(reason)}};
}

// Accepts RIGHT_PASSWORD, refuses everything else, and throws for "explode"; counts its calls.
struct CountingVerifier {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  PasswordVerifier verifier() const {
    return [calls = calls](std::string_view password, std::string_view hash) {
      ++*calls;
      if (password == "explode") {
        throw std::runtime_error("verification failed");
      }
      return hash == "stored hash" && password == RIGHT_PASSWORD;
    };
  }
};

// Stands in for the data channel: keeps every answer, with the verdict the cell held when the
// answer went out; fails while `failing` is set.
struct ReplyRecord {
  struct Reply {
    Bytes bytes;
    AuthState state_when_sent;
  };

  std::mutex mutex;
  std::vector<Reply> replies;
  bool failing = false;
  std::optional<AuthStateReceiver> watched;

  std::vector<Reply> snapshot() {
    std::lock_guard lock(mutex);
    return replies;
  }
};

ReplySink recording(std::shared_ptr<ReplyRecord> record) {
  return [record](std::span<const std::uint8_t> bytes) -> error::Result<void> {
    std::lock_guard lock(record->mutex);
    record->replies.push_back({Bytes(bytes.begin(), bytes.end()), record->watched->borrow()});
    if (record->failing) {
      return error::CoreError::network("channel is not open");
    }
    return {};
  };
}

struct HandlerTest : testing::Test {
  // Built as the sharing flow builds it (its frame receiver dropped) or as the viewing flow does.
  void make_sharing(std::unique_ptr<input::InputInjector> injector_to_give) {
    ChannelHandler built =
        make_channel_handler(recording(replies), std::move(injector_to_give),
                             create_auth_gate("stored hash", SHORT_PAUSE_UNIT, verifier.verifier()));
    adopt(std::move(built));
    frames.reset();
  }
  void make_sharing() {
    auto fake = std::make_unique<test::RecordingInjector>();
    injected = fake->record();
    make_sharing(std::move(fake));
  }
  void make_viewing() { adopt(make_channel_handler(recording(replies), nullptr, nullptr)); }

  void adopt(ChannelHandler built) {
    on_message = std::move(built.on_message);
    key_frames = built.key_frames;
    request_key_frame = std::move(built.request_key_frame);
    release_input = std::move(built.release_input);
    frames.emplace(std::move(built.frames));
    auth.emplace(built.auth);
    replies->watched.emplace(std::move(built.auth));
  }

  // Hands one message over and waits until the handler is done with it, as the channel does.
  Clock::duration deliver(Bytes bytes) {
    const Clock::time_point start = Clock::now();
    rt.block_on(on_message(std::move(bytes)));
    return Clock::now() - start;
  }

  std::vector<std::string> channel_lines() const { return sink.messages(CHANNEL); }
  std::vector<std::string> gate_lines() const { return sink.messages(GATE); }
  std::vector<input::InputEvent> events() const {
    return injected ? injected->events() : std::vector<input::InputEvent>{};
  }

  log::CaptureSink sink;
  runtime::Runtime rt{2, 2};
  CountingVerifier verifier;
  std::shared_ptr<ReplyRecord> replies = std::make_shared<ReplyRecord>();
  std::shared_ptr<test::RecordingInjector::Record> injected;
  webrtc_peer::MessageHandler on_message;
  std::optional<runtime::Receiver<encode::EncodedFrame>> frames;
  std::optional<AuthStateReceiver> auth;
  encode::KeyFrameTrigger key_frames;
  std::function<void()> request_key_frame;
  std::function<void()> release_input;
};

Bytes frame_message(std::uint64_t timestamp) {
  return encode_frame_message(encode::EncodedFrame{{0, 0, 0, 1, 0x65}, timestamp, true});
}
Bytes move_message(std::int32_t x) {
  return encode_input_message(input::MouseMove{x, 7});
}

struct BrokenCase {
  const char* name;
  Bytes bytes;
};
void PrintTo(const BrokenCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokenMessageTest : public HandlerTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenMessageTest, IsLoggedWithItsLengthAndChangesNothingOnEitherSide) {
  const Bytes& bytes = GetParam().bytes;
  const std::string line = "Битое сообщение в канале, " + std::to_string(bytes.size()) + " байт";

  make_sharing();
  deliver(bytes);
  EXPECT_EQ(channel_lines(), std::vector<std::string>{line});
  EXPECT_TRUE(replies->snapshot().empty());
  EXPECT_EQ(auth->borrow(), PENDING);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(verifier.calls->load(), 0);

  sink.clear();
  make_viewing();
  deliver(bytes);
  EXPECT_EQ(channel_lines(), std::vector<std::string>{line});
  EXPECT_EQ(auth->borrow(), PENDING);
  EXPECT_EQ(frames->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenMessageTest,
                         testing::Values(BrokenCase{"Empty", {}}, BrokenCase{"KindZero", {0}},
                                         BrokenCase{"UnknownKind", {5}},
                                         BrokenCase{"ShortVideoFrame", {1, 0, 0, 0}},
                                         BrokenCase{"InputThatIsNoEvent", {2, 'x'}},
                                         BrokenCase{"PasswordNotUtf8", {3, 0xC3, 0x28}},
                                         BrokenCase{"AuthResultWithoutItsFlag", {4}},
                                         BrokenCase{"PieceOfOneByte", {5, 1, 0, 0, 0, 0, 0}},
                                         BrokenCase{"KeyFrameRequestWithABody", {6, 6}}),
                         [](const testing::TestParamInfo<BrokenCase>& param) {
                           return param.param.name;
                         });

TEST_F(HandlerTest, SharingSideUsesFramesAndInputOnlyAfterTheAcceptanceWasSent) {
  make_sharing();
  deliver(move_message(1));
  deliver(frame_message(1));
  EXPECT_EQ(channel_lines(), (std::vector<std::string>{"Событие ввода до авторизации — отброшено",
                                                       "Кадр до авторизации — отброшен"}));
  EXPECT_TRUE(events().empty());

  sink.clear();
  deliver(encode_auth_request(RIGHT_PASSWORD));
  std::vector<ReplyRecord::Reply> sent = replies->snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (Bytes{4, 1}));
  // The answer leaves before the verdict is recorded.
  EXPECT_EQ(sent[0].state_when_sent, PENDING);
  EXPECT_EQ(auth->borrow(), AUTHORIZED);
  EXPECT_EQ(gate_lines(), std::vector<std::string>{"Пароль принят"});

  sink.clear();
  deliver(move_message(2));
  // The sharing flow keeps no frame receiver.
  deliver(frame_message(2));
  deliver(encode_auth_result(false, "no"));
  EXPECT_EQ(events(), (std::vector<input::InputEvent>{input::MouseMove{2, 7}}));
  EXPECT_EQ(channel_lines(), (std::vector<std::string>{
                                 "Видеоочередь переполнена, кадр отброшен",
                                 "Результат авторизации пришёл управляемой стороне — игнорируем"}));
  EXPECT_EQ(auth->borrow(), AUTHORIZED);
}

// A viewer sends no video. What it sends all the same is dropped, each time with the line that
// says why, and never makes the sharing side ask for a key frame.
struct StrayVideoCase {
  const char* name;
  bool accepted;  // the password was accepted first
  std::vector<Bytes> messages;
  std::vector<std::string> lines;
};
void PrintTo(const StrayVideoCase& c, std::ostream* out) {
  *out << c.name;
}

class StrayVideoTest : public HandlerTest, public testing::WithParamInterface<StrayVideoCase> {};

TEST_P(StrayVideoTest, SharingSideDropsTheViewersVideo) {
  const StrayVideoCase& c = GetParam();
  make_sharing();
  if (c.accepted) {
    deliver(encode_auth_request(RIGHT_PASSWORD));
  }
  sink.clear();
  for (const Bytes& message : c.messages)
    deliver(message);
  EXPECT_EQ(channel_lines(), c.lines);
  EXPECT_EQ(replies->snapshot().size(), c.accepted ? 1u : 0u);
  EXPECT_FALSE(key_frames.take());
}

// One access unit in three pieces.
std::vector<Bytes> three_pieces() {
  return encode_video_messages({Bytes(3 * FRAME_PIECE_PAYLOAD - 10, 9), 1, true}, 0);
}
const std::string EARLY_FRAME = "Кадр до авторизации — отброшен";
const std::string INCOMPLETE = "Кадр из частей неполон — отброшен";
const std::string NO_QUEUE = "Видеоочередь переполнена, кадр отброшен";

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayVideoTest,
    testing::Values(
        StrayVideoCase{"PiecesBeforeTheAcceptance",
                       false,
                       three_pieces(),
                       {EARLY_FRAME, EARLY_FRAME, EARLY_FRAME}},
        StrayVideoCase{"WholeFrameOfPieces", true, three_pieces(), {NO_QUEUE}},
        StrayVideoCase{"PieceMissing", true, {three_pieces()[0], three_pieces()[2]}, {INCOMPLETE}},
        StrayVideoCase{"PiecesCutShortByAWholeFrame",
                       true,
                       {three_pieces()[0], frame_message(2)},
                       {INCOMPLETE, NO_QUEUE}}),
    [](const testing::TestParamInfo<StrayVideoCase>& param) { return param.param.name; });

TEST_F(HandlerTest, SharingSideWithoutInjectorDropsInputSilently) {
  make_sharing(nullptr);
  deliver(encode_auth_request(RIGHT_PASSWORD));
  sink.clear();
  deliver(move_message(3));
  EXPECT_TRUE(channel_lines().empty());
}

// The peer holds a key and a button when the session ends: the release lets go of both, and
// input that arrives afterwards reaches the desktop no more.
TEST_F(HandlerTest, ReleasedInputLetsGoOfWhatThePeerHeldAndTakesNoMore) {
  auto platform_calls = std::make_shared<test::InputRecord>();
  make_sharing(std::make_unique<input::SystemInputInjector>(
      std::make_unique<test::RecordingInputPlatform>(platform_calls),
      std::make_unique<test::FakeClipboard>(platform_calls)));
  deliver(encode_auth_request(RIGHT_PASSWORD));
  deliver(encode_input_message(input::KeyDown{"F2", {.ctrl = true}}));
  deliver(encode_input_message(input::MouseDown{input::MouseButton::Left, 5, 6}));
  deliver(encode_input_message(input::MouseMove{9, 9}));
  const std::vector<std::string> pressed{"key Control down", "key F2 down",      "key Control up",
                                         "move 5 6",         "button Left down", "move 9 9"};
  EXPECT_EQ(platform_calls->calls(), pressed);

  release_input();
  std::vector<std::string> released = pressed;
  released.insert(released.end(), {"button Left up", "key F2 up"});
  EXPECT_EQ(platform_calls->calls(), released);

  deliver(encode_input_message(input::MouseDown{input::MouseButton::Right, 1, 1}));
  release_input();
  EXPECT_EQ(platform_calls->calls(), released);
}

TEST_F(HandlerTest, FailedInjectionIsLoggedAndTheNextEventTried) {
  make_sharing();
  injected->fail_call(0, "display gone");
  deliver(encode_auth_request(RIGHT_PASSWORD));
  deliver(move_message(1));
  deliver(move_message(2));
  EXPECT_EQ(events(),
            (std::vector<input::InputEvent>{input::MouseMove{1, 7}, input::MouseMove{2, 7}}));
  EXPECT_EQ(channel_lines(), std::vector<std::string>{
                                 "Не удалось применить событие ввода: Input error: display gone"});
}

// Records every event, but a ClipboardSet first waits until the test lets it go, as setting a
// clipboard whose owner takes its time does.
class SlowClipboardInjector final : public input::InputInjector {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void let_go() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };

  SlowClipboardInjector(std::shared_ptr<test::RecordingInjector::Record> record,
                        std::shared_ptr<Gate> gate)
      : record_(std::move(record)), gate_(std::move(gate)) {}

  error::Result<void> inject_event(const input::InputEvent& event) const override {
    if (std::holds_alternative<input::ClipboardSet>(event)) {
      std::unique_lock lock(gate_->mutex);
      gate_->changed.wait(lock, [&] { return gate_->open; });
    }
    return record_->add(event);
  }
  error::Result<std::string> get_clipboard_text() const override { return std::string(); }
  error::Result<void> set_clipboard_text(std::string_view) const override { return {}; }

 private:
  std::shared_ptr<test::RecordingInjector::Record> record_;
  std::shared_ptr<Gate> gate_;
};

Bytes clipboard_message(const char* text) {
  return encode_input_message(input::ClipboardSet{text});
}

// Input that follows a clipboard text is injected while the clipboard is still being set; the
// texts are set in their order all the same, and a failed one is logged like any event.
TEST_F(HandlerTest, InputDoesNotWaitBehindASlowClipboard) {
  auto gate = std::make_shared<SlowClipboardInjector::Gate>();
  injected = std::make_shared<test::RecordingInjector::Record>();
  make_sharing(std::make_unique<SlowClipboardInjector>(injected, gate));
  deliver(encode_auth_request(RIGHT_PASSWORD));
  injected->fail_call(2, "clipboard busy");
  sink.clear();

  std::future<void> delivered = std::async(std::launch::async, [&] {
    for (Bytes message :
         {clipboard_message("one"), move_message(1), clipboard_message("two"), move_message(2)}) {
      deliver(std::move(message));
    }
  });
  struct LetGoAtExit {
    std::shared_ptr<SlowClipboardInjector::Gate> gate;
    ~LetGoAtExit() { gate->let_go(); }
  } let_go_at_exit{gate};
  ASSERT_TRUE(injected->wait_for_events(2, EVENT_DEADLINE)) << "input waited for the clipboard";
  EXPECT_EQ(events(),
            (std::vector<input::InputEvent>{input::MouseMove{1, 7}, input::MouseMove{2, 7}}));

  gate->let_go();
  ASSERT_TRUE(injected->wait_for_events(4, EVENT_DEADLINE));
  EXPECT_EQ(events(), (std::vector<input::InputEvent>{
                          input::MouseMove{1, 7}, input::MouseMove{2, 7},
                          input::ClipboardSet{"one"}, input::ClipboardSet{"two"}}));
  EXPECT_TRUE(sink.wait_for("Не удалось применить событие ввода: Input error: clipboard busy",
                            EVENT_DEADLINE));
  EXPECT_EQ(
      channel_lines(),
      std::vector<std::string>{"Не удалось применить событие ввода: Input error: clipboard busy"});
}

TEST_F(HandlerTest, FailedAnswerIsLoggedAndTheVerdictCountsAllTheSame) {
  make_sharing();
  replies->failing = true;
  deliver(encode_auth_request(RIGHT_PASSWORD));
  EXPECT_EQ(
      channel_lines(),
      std::vector<std::string>{"Не удалось отправить результат авторизации: channel is not open"});
  EXPECT_EQ(auth->borrow(), AUTHORIZED);
  deliver(move_message(4));
  EXPECT_EQ(events(), (std::vector<input::InputEvent>{input::MouseMove{4, 7}}));
}

struct Answer {
  bool ok;
  std::string text;
  int pause_units;  // how long the answer is held back at least
};

struct GateCase {
  const char* name;
  std::vector<std::string> passwords;
  std::vector<Answer> answers;
  std::vector<std::string> gate_lines;
  AuthState final_state;
  int verifications;
};
void PrintTo(const GateCase& c, std::ostream* out) {
  *out << c.name;
}

class GateTest : public HandlerTest, public testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, AnswersEachRequestAfterItsPause) {
  const GateCase& c = GetParam();
  make_sharing();
  std::vector<Clock::duration> took;
  for (const std::string& password : c.passwords) {
    took.push_back(deliver(encode_auth_request(password)));
  }
  std::vector<ReplyRecord::Reply> sent = replies->snapshot();
  ASSERT_EQ(sent.size(), c.answers.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes, encode_auth_result(c.answers[i].ok, c.answers[i].text)) << i;
    EXPECT_GE(took[i], SHORT_PAUSE_UNIT * c.answers[i].pause_units) << i;
  }
  EXPECT_EQ(gate_lines(), c.gate_lines);
  EXPECT_EQ(auth->borrow(), c.final_state);
  EXPECT_EQ(verifier.calls->load(), c.verifications);
  EXPECT_TRUE(channel_lines().empty());
}

std::string wrong_line(int attempt, int pause) {
  return "Неверный пароль, попытка " + std::to_string(attempt) + ", пауза " +
         std::to_string(pause) + " с";
}

const std::vector<std::string> kFiveWrong(5, "wrong");
std::vector<std::string> five_wrong_and(std::string last) {
  std::vector<std::string> passwords = kFiveWrong;
  passwords.push_back(std::move(last));
  return passwords;
}
const std::vector<Answer> FIVE_ANSWERS{{false, kWrong, 1},
                                       {false, kWrong, 2},
                                       {false, kWrong, 4},
                                       {false, kWrong, 8},
                                       {false, kTooMany, 16}};
std::vector<Answer> five_answers_and(Answer last) {
  std::vector<Answer> answers = FIVE_ANSWERS;
  answers.push_back(std::move(last));
  return answers;
}
const std::vector<std::string> FIVE_LINES{wrong_line(1, 1), wrong_line(2, 2), wrong_line(3, 4),
                                          wrong_line(4, 8), wrong_line(5, 16)};

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTest,
    testing::Values(
        GateCase{"RightAtOnce",
                 {std::string(RIGHT_PASSWORD)},
                 {{true, "", 0}},
                 {"Пароль принят"},
                 AUTHORIZED,
                 1},
        GateCase{"OneWrongStaysPending",
                 {"wrong"},
                 {{false, kWrong, 1}},
                 {wrong_line(1, 1)},
                 PENDING,
                 1},
        GateCase{"FiveWrongRefuseForGood", kFiveWrong, FIVE_ANSWERS, FIVE_LINES, rejected(kTooMany),
                 5},
        GateCase{"SixthIsRefusedAtOnceWithoutVerifying", five_wrong_and("wrong"),
                 five_answers_and({false, kTooMany, 0}), FIVE_LINES, rejected(kTooMany), 5},
        GateCase{"RightAfterTheLimitIsRefused", five_wrong_and(std::string(RIGHT_PASSWORD)),
                 five_answers_and({false, kTooMany, 0}), FIVE_LINES, rejected(kTooMany), 5},
        // The accepted password sets the count back: the next wrong one is the first again.
        GateCase{"AcceptedPasswordResetsTheCount",
                 {"wrong", "wrong", std::string(RIGHT_PASSWORD), "wrong"},
                 {{false, kWrong, 1}, {false, kWrong, 2}, {true, "", 0}, {false, kWrong, 1}},
                 {wrong_line(1, 1), wrong_line(2, 2), "Пароль принят", wrong_line(1, 1)},
                 AUTHORIZED,
                 4},
        GateCase{"VerificationThatThrowsCountsAsWrong",
                 {"explode"},
                 {{false, kWrong, 1}},
                 {wrong_line(1, 1)},
                 PENDING,
                 1}),
    [](const testing::TestParamInfo<GateCase>& param) { return param.param.name; });

TEST_F(HandlerTest, ViewingSideQueues64FramesAndDropsTheNext) {
  make_viewing();
  for (std::uint64_t t = 1; t <= FRAME_QUEUE_CAPACITY + 1; ++t) {
    deliver(frame_message(t));
  }
  EXPECT_EQ(channel_lines(), std::vector<std::string>{"Видеоочередь переполнена, кадр отброшен"});
  ASSERT_EQ(frames->size(), FRAME_QUEUE_CAPACITY);
  for (std::uint64_t t = 1; t <= FRAME_QUEUE_CAPACITY; ++t) {
    std::optional<encode::EncodedFrame> frame = frames->try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->timestamp, t);
    EXPECT_EQ(frame->data, (Bytes{0, 0, 0, 1, 0x65}));
    EXPECT_TRUE(frame->keyframe);
  }
}

TEST_F(HandlerTest, ViewingSideIgnoresInputAndPasswordRequests) {
  make_viewing();
  deliver(move_message(1));
  deliver(encode_auth_request(RIGHT_PASSWORD));
  EXPECT_EQ(channel_lines(),
            std::vector<std::string>{"Запрос пароля пришёл управляющей стороне — игнорируем"});
  EXPECT_TRUE(replies->snapshot().empty());
  EXPECT_EQ(auth->borrow(), PENDING);
}

TEST_F(HandlerTest, ViewingSideRecordsEveryVerdictThePeerSends) {
  struct Step {
    Bytes message;
    AuthState state;
  };
  const std::vector<Step> steps{
      {encode_auth_result(false, kWrong), rejected(kWrong)},
      {encode_auth_result(true, "text is dropped"), AUTHORIZED},
      {encode_auth_result(false, ""), rejected("")},
      {Bytes{4, 7, 'o', 'k'}, AUTHORIZED},
  };
  make_viewing();
  for (const Step& step : steps) {
    deliver(step.message);
    EXPECT_EQ(auth->borrow(), step.state);
  }
  EXPECT_TRUE(channel_lines().empty());
}

// auth_gate_wait on a cell driven by hand.
struct WaitCase {
  const char* name;
  std::function<void(AuthStateSender&)> before;  // runs before the wait starts
  std::function<void(AuthStateSender&)> later;   // runs on a task while it waits
  bool drop_sender;                              // after `before`
  Clock::duration limit;
  std::optional<std::string> error;  // the Auth error's text; success when absent
};
void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

class AuthGateWaitTest : public testing::TestWithParam<WaitCase> {
 protected:
  runtime::Runtime rt{2, 1};
};

TEST_P(AuthGateWaitTest, EndsAsTheCellSays) {
  const WaitCase& c = GetParam();
  auto [tx, rx] = runtime::make_watch(PENDING);
  std::optional<AuthStateSender> sender(std::move(tx));
  if (c.before) {
    c.before(*sender);
  }
  std::optional<runtime::Task> later;
  if (c.later) {
    auto body = [](AuthStateSender s,
                   std::function<void(AuthStateSender&)> act) -> asio::awaitable<void> {
      co_await runtime::sleep(20ms);
      act(s);
    };
    later.emplace(rt.spawn(body(*sender, c.later), "verdict"));
  }
  if (c.drop_sender) {
    sender.reset();
  }
  std::optional<error::Result<void>> outcome = rt.block_on(auth_gate_wait(rx, c.limit));
  ASSERT_TRUE(outcome);
  if (c.error) {
    ASSERT_TRUE(outcome->has_error());
    EXPECT_EQ(outcome->error(), error::CoreError::auth(*c.error));
  } else {
    EXPECT_FALSE(outcome->has_error()) << outcome->error().text();
  }
  if (later) {
    EXPECT_TRUE(later->join_for(EVENT_DEADLINE));
  }
}

void authorize(AuthStateSender& s) {
  s.send(AUTHORIZED);
}
void refuse(AuthStateSender& s) {
  s.send(rejected(kWrong));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthGateWaitTest,
    testing::Values(
        // The cell is read before the clock.
        WaitCase{"AuthorizedAlreadyEvenWithNoTimeLeft", authorize, {}, false, 0s, std::nullopt},
        WaitCase{"RejectedAlready", refuse, {}, false, 0s, kWrong},
        WaitCase{"AuthorizedWhileWaiting", {}, authorize, false, 10s, std::nullopt},
        WaitCase{"RejectedWhileWaiting", {}, refuse, false, 10s, kWrong},
        WaitCase{"PendingAgainKeepsWaiting",
                 {},
                 [](AuthStateSender& s) {
                   s.send(PENDING);
                   s.send(rejected(""));
                 },
                 false,
                 10s,
                 ""},
        WaitCase{"NoVerdictInTime", {}, {}, false, 50ms, "Авторизация не завершилась вовремя"},
        WaitCase{"SenderGone", {}, {}, true, 10s, "Соединение закрыто до авторизации"},
        WaitCase{"VerdictBeforeTheSenderWentCounts", refuse, {}, true, 10s, kWrong}),
    [](const testing::TestParamInfo<WaitCase>& param) { return param.param.name; });

TEST(AuthGateWait, StopEndsItWithNothing) {
  runtime::Runtime rt{2, 1};
  auto [tx, rx] = runtime::make_watch(PENDING);
  std::stop_source stop;
  stop.request_stop();
  std::optional<error::Result<void>> outcome =
      rt.block_on(auth_gate_wait(rx, EVENT_DEADLINE, stop.get_token()));
  EXPECT_FALSE(outcome);
}

TEST_F(HandlerTest, WaitEndsWhenTheHandlerGoesWithoutVerdict) {
  make_sharing();
  deliver(encode_auth_request("wrong"));
  AuthStateReceiver receiver = *auth;
  auto gone = std::move(on_message);
  gone = nullptr;
  std::optional<error::Result<void>> outcome =
      rt.block_on(auth_gate_wait(receiver, EVENT_DEADLINE));
  ASSERT_TRUE(outcome && outcome->has_error());
  EXPECT_EQ(outcome->error().text(), "Ошибка авторизации: Соединение закрыто до авторизации");
}

TEST_F(HandlerTest, ViewerGivesUpAtTheFirstRefusal) {
  make_viewing();
  deliver(encode_auth_result(false, kWrong));
  std::optional<error::Result<void>> outcome = rt.block_on(auth_gate_wait(*auth, EVENT_DEADLINE));
  ASSERT_TRUE(outcome && outcome->has_error());
  EXPECT_EQ(outcome->error().text(), "Ошибка авторизации: Неверный пароль");
}

// The viewing side's video path: what reaches the decode task and what goes back to the peer.
Bytes video(std::uint64_t timestamp, bool keyframe, std::size_t size = 5) {
  Bytes data(size, static_cast<std::uint8_t>(timestamp));
  return encode_frame_message(encode::EncodedFrame{std::move(data), timestamp, keyframe});
}
const Bytes REQUEST{6};

struct ViewingCase {
  const char* name;
  // Frames by timestamp; 'K' a key frame, 'P' another, 'F' a decode task that takes nothing
  // before the queue is full, 'D' the decode task draining the queue.
  std::string script;
  std::vector<std::uint64_t> decoded;  // timestamps that reached the queue, in order
  std::size_t requests;
};
void PrintTo(const ViewingCase& c, std::ostream* out) {
  *out << c.name;
}

class ViewingVideoTest : public HandlerTest, public testing::WithParamInterface<ViewingCase> {};

TEST_P(ViewingVideoTest, LostPictureDropsFramesUpToTheNextKeyFrameAndAsksOnce) {
  make_viewing();
  std::vector<std::uint64_t> decoded;
  auto drain = [&] {
    while (std::optional<encode::EncodedFrame> f = frames->try_recv())
      decoded.push_back(f->timestamp);
  };
  std::uint64_t t = 0;
  for (char step : GetParam().script) {
    if (step == 'D') {
      drain();
    } else if (step == 'F') {
      while (frames->size() < FRAME_QUEUE_CAPACITY)
        deliver(video(++t, false));
    } else {
      deliver(video(++t, step == 'K'));
    }
  }
  drain();
  EXPECT_EQ(decoded, GetParam().decoded);
  const std::vector<ReplyRecord::Reply> sent = replies->snapshot();
  EXPECT_EQ(sent.size(), GetParam().requests);
  for (const ReplyRecord::Reply& reply : sent)
    EXPECT_EQ(reply.bytes, REQUEST);
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t t = from; t <= to; ++t)
    out.push_back(t);
  return out;
}
std::vector<std::uint64_t> join(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewingVideoTest,
    testing::Values(ViewingCase{"NoLossNoRequest", "KPPKP", range(1, 5), 0},
                    // 64 queued, the 65th dropped, and the next two while the queue is still full:
                    // no request yet, its answer would be lost as well. The first frame that finds
                    // room asks, once, and the key frame restarts the stream.
                    ViewingCase{"OverflowAsksOnceThereIsRoomAndResumesAtTheKeyFrame", "KFPPPDPPKPP",
                                join(range(1, 64), range(70, 72)), 1},
                    // A key frame that finds the queue full is lost as well.
                    ViewingCase{"KeyFrameThatFindsTheQueueFull", "FPKDPKP",
                                join(range(1, 64), range(68, 69)), 1},
                    // Answered: a later loss asks again.
                    ViewingCase{"SecondLossAfterTheAnswerAsksAgain", "FPDPKPFPDPKP",
                                join(join(range(1, 64), range(67, 130)), range(133, 134)), 2}),
    [](const testing::TestParamInfo<ViewingCase>& param) { return param.param.name; });

TEST_F(HandlerTest, ViewingSideJoinsPiecesAndAsksForAKeyFrameWhenOneIsMissing) {
  make_viewing();
  const std::size_t big = 3 * FRAME_PIECE_PAYLOAD - 10;
  Bytes data(big);
  for (std::size_t i = 0; i < big; ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
  const std::vector<Bytes> whole = encode_video_messages({data, 10, true}, 0);
  const std::vector<Bytes> partial = encode_video_messages({data, 11, false}, 1);
  ASSERT_EQ(whole.size(), 3u);

  for (const Bytes& piece : whole)
    deliver(piece);
  deliver(video(12, false));
  // The second access unit loses its middle piece.
  deliver(partial[0]);
  deliver(partial[2]);
  deliver(video(13, false));
  deliver(video(14, true));

  std::optional<encode::EncodedFrame> first = frames->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, data);
  EXPECT_EQ(first->timestamp, 10u);
  EXPECT_TRUE(first->keyframe);
  std::vector<std::uint64_t> rest;
  while (std::optional<encode::EncodedFrame> f = frames->try_recv())
    rest.push_back(f->timestamp);
  EXPECT_EQ(rest, (std::vector<std::uint64_t>{12, 14}));
  const std::vector<ReplyRecord::Reply> sent = replies->snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, REQUEST);
  EXPECT_EQ(channel_lines(), std::vector<std::string>{"Кадр из частей неполон — отброшен"});
}

// Eight access units of the largest size fill the byte budget though the queue has room for
// more: the next frame is dropped as on a full queue, and the key-frame request waits until the
// consumer has made room for an answer of any size.
TEST_F(HandlerTest, ViewingSideDropsFramesBeyondTheByteBudget) {
  make_viewing();
  const std::size_t largest_frames = FRAME_QUEUE_BYTES / MAX_FRAME_SIZE;
  ASSERT_LT(largest_frames, FRAME_QUEUE_CAPACITY);
  std::uint64_t t = 0;
  for (std::uint32_t id = 0; id < largest_frames; ++id) {
    for (const Bytes& piece : encode_video_messages({Bytes(MAX_FRAME_SIZE, 7), ++t, id == 0}, id)) {
      deliver(piece);
    }
  }
  ASSERT_EQ(frames->size(), largest_frames);
  deliver(video(++t, false));
  EXPECT_EQ(channel_lines(), std::vector<std::string>{"Видеоочередь переполнена, кадр отброшен"});
  EXPECT_TRUE(replies->snapshot().empty()) << "asked with no room for the answer";

  std::vector<std::uint64_t> decoded;
  auto take = [&] {
    std::optional<encode::EncodedFrame> f = frames->try_recv();
    ASSERT_TRUE(f);
    decoded.push_back(f->timestamp);
  };
  take();
  deliver(video(++t, false));  // asks, and is dropped: it refers to the lost picture
  deliver(video(++t, true));
  deliver(video(++t, false));
  while (frames->size() > 0)
    take();
  std::vector<std::uint64_t> expected = range(1, largest_frames);
  expected.insert(expected.end(), {t - 1, t});
  EXPECT_EQ(decoded, expected);
  const std::vector<ReplyRecord::Reply> sent = replies->snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, REQUEST);
}

TEST_F(HandlerTest, DecodeTaskRequestAsksOnceUntilAKeyFrameArrives) {
  make_viewing();
  request_key_frame();
  request_key_frame();
  EXPECT_EQ(replies->snapshot().size(), 1u);
  deliver(video(1, true));
  request_key_frame();
  EXPECT_EQ(replies->snapshot().size(), 2u);
  // Once the handler is gone the request does nothing.
  on_message = nullptr;
  request_key_frame();
  EXPECT_EQ(replies->snapshot().size(), 2u);
}

TEST_F(HandlerTest, SharingSideRaisesTheTriggerOnlyForTheAuthorisedPeer) {
  make_sharing();
  deliver(REQUEST);
  EXPECT_FALSE(key_frames.take());
  deliver(encode_auth_request(RIGHT_PASSWORD));
  deliver(REQUEST);
  deliver(REQUEST);
  EXPECT_TRUE(key_frames.take());
  EXPECT_FALSE(key_frames.take());
  EXPECT_EQ(channel_lines(), (std::vector<std::string>{
                                 "Запрос ключевого кадра до авторизации — отброшен",
                                 "Собеседник запросил ключевой кадр",
                                 "Собеседник запросил ключевой кадр",
                             }));
  // Only the acceptance went back; the sharing side never asks for key frames itself.
  EXPECT_EQ(replies->snapshot().size(), 1u);

  sink.clear();
  make_viewing();
  deliver(REQUEST);
  EXPECT_FALSE(key_frames.take());
  EXPECT_EQ(channel_lines(), std::vector<std::string>{
                                 "Запрос ключевого кадра пришёл управляющей стороне — игнорируем"});
}

// The requester's own timing, on a clock the test moves.
TEST(KeyFrameRequester, SendsWhenNoneIsInFlightOrTheLastIsOverdue) {
  struct Step {
    const char* action;  // "ask" or "arrived"
    int at_ms;
    bool sends;
  };
  const Step steps[] = {
      {"ask", 0, true},    {"ask", 10, false},       {"ask", 999, false},
      {"ask", 1000, true}, {"ask", 1500, false},     {"arrived", 1600, false},
      {"ask", 1601, true}, {"arrived", 1700, false}, {"arrived", 1800, false},
      {"ask", 1801, true}, {"ask", 2801, true},
  };
  int now_ms = 0;
  int sent = 0;
  KeyFrameRequester requester(
      [&sent](std::span<const std::uint8_t> bytes) -> error::Result<void> {
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), REQUEST);
        ++sent;
        return {};
      },
      1000ms, [&now_ms] { return KeyFrameRequester::Clock::time_point{} + 1s + 1ms * now_ms; });
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.action << " at " << step.at_ms);
    now_ms = step.at_ms;
    const int before = sent;
    if (std::string_view(step.action) == "ask") {
      EXPECT_EQ(requester.ask(), step.sends);
    } else {
      requester.key_frame_arrived();
    }
    EXPECT_EQ(sent - before, step.sends ? 1 : 0);
  }
}

}  // namespace
}  // namespace remote_desktop_core::network::auth_gate
