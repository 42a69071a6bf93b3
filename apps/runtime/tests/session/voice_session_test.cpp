// One voice session run as the agent runs it (set-up, event loop, tear-down on an io_context of its own
// thread) against the test backend's scripted voice socket on 127.0.0.1, with the fake speech pipeline,
// speech output and vision workers. The test thread plays the user: it injects speech events, moves the
// voice control and watches the backend, the RuntimeState and the log.
#include "agent/session/voice_session/voice_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/session/websocket_session/session_loop.hpp"
#include "agent/session/websocket_session/turn_start.hpp"
#include "doubles/agent/session/websocket_session/fake_services.hpp"
#include "doubles/agent/session/websocket_session/recording_tools.hpp"
#include "doubles/agent/session/websocket_session/shared_fakes.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
namespace speech_event = local_speech::local_speech_event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using agent::AgentError;
using agent::AgentResult;
using runtime_state::AgentPhase;
using testing::RecordedVoiceConnection;
using testing::TempDir;
using testing::TestBackend;
using testing::VoiceSession;
using testing::VoiceStep;

constexpr std::string_view kPath = "/ws/voice/";
// Sent in session.ready and found again in the log lines and as the name of the trace directory.
constexpr std::string_view kSessionId = "0b7d3c52-6a1e-4f3b-9c2d-5e8f7a6b4c3d";
// An upper limit for each wait. The waits poll or block on the event, so a passing test does not
// use it up.
constexpr auto kWait = 10s;

// Lets the script go on only after the client has sent one more text message, which ties the
// backend's replies to the client's progress.
VoiceStep receive() { return VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, std::nullopt}; }
VoiceStep send(std::string text) {
  return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, std::nullopt};
}
VoiceStep pause(std::chrono::milliseconds how_long) {
  return VoiceStep{VoiceStep::Kind::pause, {}, how_long, std::nullopt};
}
VoiceStep close_with(std::uint16_t code, std::string reason) {
  return VoiceStep{VoiceStep::Kind::close, std::move(reason), 0ms, code};
}

// A PCM frame of the latest turn: `samples` samples of a loud square wave.
VoiceStep pcm(std::size_t samples, std::int16_t level = 12'000) {
  // The frame starts with a 0x01 byte, then the place for the turn id, then the samples.
  std::string bytes(1, '\x01');
  bytes += testing::kTurnIdBytesPlaceholder;
  for (std::size_t i = 0; i < samples; ++i) {
    // Forty samples make one period, twenty high and twenty low. The cast to unsigned gives the
    // two's complement bits: -12,000 becomes 53,536, or 0xD120.
    const auto value = static_cast<std::uint16_t>(i % 40 < 20 ? level : -level);
    // Low byte first, as the s16le format announced by audio_start() requires: 0xD120 goes out as
    // 0x20, 0xD1.
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return VoiceStep{VoiceStep::Kind::send_binary, std::move(bytes), 0ms, std::nullopt};
}

// Builds a message about the latest turn; the test backend fills in {turnId} when it sends the
// step. The members are pasted in as they are, without escaping, so callers must pass valid JSON
// without a leading comma.
std::string msg(std::string_view type, std::string members = {}) {
  return R"({"type":")" + std::string(type) + R"(","turnId":"{turnId}")" + (members.empty() ? "" : ",") +
         members + "}";
}
VoiceStep accepted() { return send(msg("turn.accepted")); }
VoiceStep delta(std::string text) { return send(msg("assistant.delta", R"("text":")" + text + R"(")")); }
// At 24,000 mono samples per second, pcm(4800) lasts 0.2 seconds, pcm(12'000) half a second and
// pcm(40'000) about 1.7 seconds. The tests choose lengths by how long the character has to keep
// speaking.
VoiceStep audio_start() {
  return send(msg("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"));
}
VoiceStep audio_end(std::string status = "success") {
  return send(msg("audio.end", R"("status":")" + status + R"(")"));
}
// Unlike the members of msg(), extra follows other members and so must bring its own leading
// comma.
VoiceStep completed(std::string text, std::string extra = {}) {
  return send(msg("turn.completed", R"("text":")" + text + R"(","completionStatus":"completed")" + extra));
}
VoiceStep cancelled() { return send(msg("turn.cancelled")); }

// The script begins by taking the client's opening message and answering it with session.ready. So
// the opening message is text 0 of a connection, the first turn.start is usually text 1, and
// received(2) means that one message followed the opening.
VoiceSession after_ready(std::vector<VoiceStep> rest) {
  VoiceSession session;
  session.steps = {receive(), send(R"({"type":"session.ready","protocolVersion":1,"sessionId":")" +
                                   std::string(kSessionId) + R"("})")};
  session.steps.insert(session.steps.end(), rest.begin(), rest.end());
  return session;
}

// The machine's local date, as the backend must receive it.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  // strftime returns the number of characters written, which gives the string its length. The ten
  // characters of a date fit well into the buffer.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

// Text that is not JSON marks the test as failed and gives a default value, so the helper itself
// does not stop the test.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Gives an empty string when the type is absent or not a string, so a comparison with an expected
// type simply fails.
std::string type_of(const std::string& text) {
  const json::Value value = parsed(text);
  const json::Value* type = value.find("type");
  return type && type->is_string() ? type->as_string() : "";
}

// Each test follows one order: adjust settings, services and backend scripts, call start(), act as
// the user, then call stop() or outcome() once. Before start() the members belong to the test
// thread. While the session runs, the two threads meet through the atomics, the thread-safe
// doubles and the pointers under fakes_mutex_. After stop() or outcome() the agent thread has been
// joined and plain members can be read again.
class VoiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-voice-session");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    sink_ = std::make_shared<nuvel::testing::LogCapture>();
    logging::install_logger(sink_, logging::LogLevel::debug);

    settings_.backend_base_url = backend_->origin();
    settings_.session_token = "session-test-token";
    settings_.language = "en";
    // The minimum a configuration needs to pass the voice capability check; tests switch further
    // features on as they need them.
    config_.voice_socket_path = std::string(kPath);
    config_.voice_protocol_version = 1;
    config_.features = realtime_config::PcFeatureFlags{};
    config_.features->streamed_text = true;
    config_.features->streamed_pcm = true;

    // Starts from the production services and replaces those that would need a microphone, a
    // speaker, a screen or real tools, so what is not replaced runs as in the application.
    services_ = production_session_services();
    services_.open_microphone = [](const std::optional<std::string>&,
                                   agent::VoiceControl&) -> Result<std::unique_ptr<MicrophoneStream>> {
      return std::unique_ptr<MicrophoneStream>(std::make_unique<fakes::FakeMicrophone>());
    };
    // The fixture and the session share one scripted pipeline. The session owns a thin wrapper, so
    // the test can still inject events and read the commands after the session has dropped its
    // side.
    services_.start_local_speech =
        [this](const boost::asio::any_io_executor&, const agent_host::AgentSettings&, MicrophoneStream&, bool,
               util::Receiver<audio::RenderChunk>) -> Result<std::unique_ptr<LocalSpeechPipeline>> {
      auto fake = std::make_shared<fakes::ScriptedSpeech>();
      {
        std::lock_guard lock(fakes_mutex_);
        speech_ = fake;
      }
      return std::unique_ptr<LocalSpeechPipeline>(std::make_unique<fakes::SharedSpeech>(fake));
    };
    // The output plays in real time, so the speaking phase lasts as long as the audio and a test
    // can catch it. It receives the sender for played chunks, as a real output would.
    services_.start_speech_output =
        [this](util::Sender<audio::RenderChunk> played) -> Result<std::unique_ptr<SpeechOutput>> {
      auto fake = std::make_shared<fakes::FakeSpeechOutput>(fakes::FakeSpeechOutput::Pace::real_time,
                                                            std::move(played));
      {
        std::lock_guard lock(fakes_mutex_);
        output_ = fake;
      }
      return std::unique_ptr<SpeechOutput>(std::make_unique<fakes::SharedOutput>(fake));
    };
    services_.create_vision_workers = [this] {
      return std::unique_ptr<VisionCapture>(std::make_unique<fakes::SharedVision>(vision_fake_));
    };
    // Notes the limit the session asked for before doing the fitting. The vector has no lock: it
    // is filled on the agent thread and read after stop().
    services_.fit_frame_to_backend_limit = [this](VisionFrame frame, std::uint64_t limit) {
      fit_limits_.push_back(limit);
      return fakes::fit_frame_by_stripping(std::move(frame), limit);
    };
    // The tool layer and the tool calls write into one shared record, so a test can count actions
    // of both in one place.
    services_.create_tool_layer = [this] {
      return std::unique_ptr<ToolLayer>(std::make_unique<fakes::RecordingTools>(tools_));
    };
    services_.create_tool_calls = [this](const ToolCallsSetup&) {
      return std::unique_ptr<ToolCalls>(std::make_unique<fakes::RecordingToolCalls>(tools_));
    };
    // Goes through the fixture's own connect(), which still opens a real socket but with short
    // time limits and with the trace in the temporary directory.
    services_.connect = [this](const agent_host::AgentSettings& settings,
                               const realtime_config::PcConfigResponse& config, std::string character,
                               std::string mic_mode, const std::atomic<bool>& cancel) {
      return connect(settings, config, std::move(character), std::move(mic_mode), cancel);
    };
  }

  void TearDown() override {
    // The stop must come before the join, or a test that left early through a failed assertion
    // would wait here for a session that nobody ends. After a normal stop() the thread is already
    // joined and nothing is left to do.
    request_stop();
    if (agent_.joinable()) agent_.join();
    logging::install_logger(nullptr, logging::LogLevel::off);
  }

  asio::awaitable<Result<voice_socket::VoiceSocket, voice_socket::VoiceSocketError>> connect(
      const agent_host::AgentSettings& settings, const realtime_config::PcConfigResponse& config,
      std::string character, std::string mic_mode, const std::atomic<bool>& cancel) {
    voice_socket::ConnectOptions options;
    options.timings.connect = 5s;
    options.timings.queue = 1s;
    // Puts the session's trace below the test's own directory, where the stop test reads it back
    // and where it goes away with the directory.
    options.open_trace = [this](std::string_view id) {
      return diagnostic_trace::DiagnosticTrace::open_in(*dir_ / "logs", id);
    };
    co_return co_await voice_socket::connect(settings, config, std::move(character), std::move(mic_mode),
                                             cancel, std::move(options));
  }

  // Runs the session on an agent thread of its own.
  void start() {
    // The io_context and the session context live on this thread's stack until io.run() returns,
    // which is after the coroutine and its remaining work have finished. The coroutine can rely on
    // them throughout.
    agent_ = std::thread([this] {
      asio::io_context io(1);
      const voice_session::SessionContext context{settings_,      config_,        max_image_bytes_,
                                                  vision_frames_, desktop_tools_, state_,
                                                  voice_,         vision_,        stop_requested_};
      asio::co_spawn(io, voice_session::run_session(context, services_),
                     [this](std::exception_ptr error, AgentResult<void> result) {
                       // An exception becomes an ordinary non-retryable error, so the waiting test
                       // gets a result to compare and no exception escapes from the thread.
                       if (error) {
                         outcome_.set_value(AgentError{"the session threw", false});
                       } else {
                         outcome_.set_value(std::move(result));
                       }
                     });
      io.run();
    });
  }

  // The session's result, once it has ended by itself.
  AgentResult<void> outcome() {
    // A promise gives out its future once, so a test may call outcome() or stop() one time in
    // total.
    auto future = outcome_.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      // After the time limit the session is asked to stop, so that the get() below can return and
      // the test fails instead of hanging.
      request_stop();
    }
    auto result = future.get();
    // From here on, whatever the agent thread wrote can be read without a lock.
    agent_.join();
    return result;
  }

  // As the agent host stops an agent: the flag, then the voice control's notice that wakes the session.
  void request_stop() {
    // The flag goes first: a session woken before the flag is set could look at it, find nothing
    // and go back to waiting.
    stop_requested_.store(true);
    voice_.notify_watchers();
  }

  // Also returns the result, because a requested stop has to end the session without an error, and
  // tests check just that.
  AgentResult<void> stop() {
    request_stop();
    return outcome();
  }

  template <class Predicate>
  bool eventually(Predicate done, std::chrono::milliseconds timeout = kWait) {
    // The condition is tried once more after the deadline, so a change during the last pause still
    // counts.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // The session sends its speech commands from its own thread: wait for the one a test expects last, rather
  // than reading the end of a list that may not hold it yet.
  bool last_command_is(std::string_view command) {
    const auto commands = speech()->commands();
    // The check for an empty list comes first, because back() on an empty vector is undefined.
    return !commands.empty() && commands.back() == command;
  }
  // Returns a copy of the pointer taken under the lock. It is null until the session has started
  // its speech pipeline.
  std::shared_ptr<fakes::ScriptedSpeech> speech() {
    std::lock_guard lock(fakes_mutex_);
    return speech_;
  }
  std::shared_ptr<fakes::FakeSpeechOutput> output() {
    std::lock_guard lock(fakes_mutex_);
    return output_;
  }

  // Waits for the pipeline to exist, so a test may speak right after start() although the session
  // is still setting itself up.
  void say(local_speech::LocalSpeechEvent event) {
    ASSERT_TRUE(eventually([&] { return speech() != nullptr; }));
    ASSERT_TRUE(speech()->injector().send(std::move(event)));
  }
  void say_final(std::string text) {
    speech_event::Transcript transcript;
    transcript.text = std::move(text);
    say(std::move(transcript));
  }

  std::vector<std::string> texts(std::size_t connection = 0) { return backend_->voice_texts(connection); }
  // Waits until the connection has received `count` text messages.
  bool received(std::size_t count, std::size_t connection = 0) {
    return backend_->wait_for_voice_texts(count, connection, kWait);
  }

  AgentPhase phase() { return state_.visual_snapshot().phase; }

  // The index of the first log line containing `text`, or the line count when there is none.
  std::size_t log_index(std::string_view text) {
    // The indexes give the order of events: comparing those of two texts shows which was logged
    // first.
    const auto lines = sink_->full_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  }
  // A substring is enough here, unlike the whole-line comparison in the voice loop tests, so tests
  // can leave out level and target.
  bool logged(std::string_view text) { return log_index(text) < sink_->full_lines().size(); }

  std::optional<TempDir> dir_;
  std::unique_ptr<TestBackend> backend_;
  std::shared_ptr<nuvel::testing::LogCapture> sink_;
  agent_host::AgentSettings settings_;
  realtime_config::PcConfigResponse config_;
  // 1.5 MiB, handed to the session as the backend's image limit. It is below what a voice message
  // can carry, so by default this is the limit a frame is fitted to.
  std::uint64_t max_image_bytes_ = 1'572'864;
  bool vision_frames_ = false;
  bool desktop_tools_ = false;
  runtime_state::RuntimeState state_;
  // Starts as push-to-talk, so a finished turn leads to idle. Tests that expect listening after a
  // turn call set_open_mic(true) first.
  agent::VoiceControl voice_{"zo_ruda", agent::VoiceInput{std::nullopt, false}};
  vision_control::VisionControl vision_;
  std::atomic<bool> stop_requested_{false};
  SessionServices services_;
  // Guards speech_ and output_, which the agent thread fills in while the test thread may already
  // be asking for them.
  std::mutex fakes_mutex_;
  std::shared_ptr<fakes::ScriptedSpeech> speech_;
  std::shared_ptr<fakes::FakeSpeechOutput> output_;
  // Looked up when the session creates its vision workers, so a test may put another fake here
  // before start().
  std::shared_ptr<fakes::FakeVisionCapture> vision_fake_ =
      std::make_shared<fakes::FakeVisionCapture>(fakes::small_jpeg());
  std::vector<std::uint64_t> fit_limits_;
  std::shared_ptr<fakes::ToolRecord> tools_ = std::make_shared<fakes::ToolRecord>();
  // Filled once by the completion handler on the agent thread; outcome() waits on it.
  std::promise<AgentResult<void>> outcome_;
  std::thread agent_;
};

// Follows one whole turn: turn.start goes out, text and 0.2 seconds of speech come back, and the
// client acknowledges with playback.completed. That makes three client messages with the opening
// one, which is why received(3) marks the end of the exchange.
TEST_F(VoiceSessionTest, AFinalTranscriptBecomesATurnWhoseReplyIsShownSpokenRecordedAndAcknowledged) {
  backend_->add_voice_session(
      kPath,
      after_ready(
          {receive(), accepted(), delta("Hi"), delta(" there!"), audio_start(), pcm(4800), audio_end(),
           completed("Hi there!", R"(,"emotion":"joy","messageId":"m2","userMessageId":"m1")"), receive()}));
  start();
  ASSERT_TRUE(
      eventually([&] { return state_.visual_snapshot().transport == runtime_state::TransportState::ready; }));
  say_final("hello");
  ASSERT_TRUE(received(3));

  const json::Value start_message = parsed(texts()[1]);
  EXPECT_EQ(start_message.find("type")->as_string(), "turn.start");
  EXPECT_EQ(start_message.find("transcript")->as_string(), "hello");
  EXPECT_EQ(start_message.find("messageDateLocal")->as_string(), today());
  EXPECT_TRUE(start_message.find("visionImage")->is_null());
  const std::string turn_id = start_message.find("turnId")->as_string();
  ASSERT_TRUE(voice_messages::parse_uuid(turn_id));
  // Parsing the id and writing it out again must give the same text, which also rules out capitals
  // or missing hyphens that a lenient parser would accept.
  EXPECT_EQ(voice_messages::uuid_text(*voice_messages::parse_uuid(turn_id)), turn_id)
      << "hyphenated lower case";
  EXPECT_EQ(texts()[2], R"({"turnId":")" + turn_id + R"(","type":"playback.completed"})");

  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::idle; })) << "push-to-talk: idle after the turn";
  const auto turns = state_.completed_turns_since(0);
  ASSERT_EQ(turns.turns.size(), 1u);
  EXPECT_EQ(turns.turns[0].turn_id, turn_id);
  EXPECT_EQ(turns.turns[0].user_text, "hello");
  EXPECT_EQ(turns.turns[0].assistant_text, "Hi there!");
  EXPECT_EQ(turns.turns[0].character_id, std::optional<std::string>("zo_ruda"));
  EXPECT_EQ(turns.turns[0].message_id, std::optional<std::string>("m2"));
  EXPECT_EQ(state_.emotion(), static_cast<std::uint32_t>(runtime_control::Emotion::joy));
  EXPECT_EQ(state_.transcript_snapshot().text, "hello");
  // After an audible reply the closing command ends in true. A turn without speech ends with
  // "assistant_audio 0 false" instead.
  EXPECT_EQ(speech()->commands(),
            (std::vector<std::string>{"assistant_audio 2 false", "assistant_audio 3 false",
                                      "assistant_audio 0 true"}));
  // A reply played to its end is finished; stopping the stream belongs to an interruption.
  EXPECT_EQ(output()->stream_log(), (std::vector<std::string>{"begin " + turn_id, "finish " + turn_id}));
  EXPECT_LT(log_index("event=first_audible turn_id=" + turn_id), log_index("event=playback_complete"));
  // The log gives lengths and not the words: 5 for "hello", and below 9 for "Hi there!". Energy
  // and xp read None because the completion carried neither.
  EXPECT_TRUE(logged("event=turn_started session_id=" + std::string(kSessionId) + " turn_id=" + turn_id +
                     " transcript_chars=5 vision_frame=false"));
  EXPECT_TRUE(
      logged("event=turn_completed turn_id=" + turn_id + " tool_requests=0 chars=9 energy=None xp=None"));
  EXPECT_TRUE(stop());
}

// 36,000 samples are 1.5 seconds of loud sound, long enough for the polling to catch the speaking
// phase and the open mouth. The script leaves out turn.accepted, so the turn has to work without
// it.
TEST_F(VoiceSessionTest, WhileTheSpeechPlaysTheCaptionIsSpokenWithTheMouthOpen) {
  backend_->add_voice_session(kPath, after_ready({receive(), delta("Long answer"), audio_start(), pcm(36'000),
                                                  audio_end(), completed("Long answer"), receive()}));
  start();
  say_final("tell me");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  EXPECT_EQ(state_.visual_snapshot().caption, "Long answer");
  EXPECT_TRUE(eventually([&] { return state_.mouth_pose().open > 0.5F; }));
  ASSERT_TRUE(received(3));
  EXPECT_EQ(type_of(texts()[2]), "playback.completed");
  // Both are tested in one condition, so the mouth has to be closed in the same check that finds
  // the character idle.
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::idle && state_.mouth_pose().open == 0; }));
  EXPECT_TRUE(stop());
}

// Without audio.start there is no playback to wait for, so turn.completed itself ends the turn.
// The completion names no emotion, which leaves the character neutral.
TEST_F(VoiceSessionTest, ATurnWithoutSpeechEndsAtItsCompletion) {
  backend_->add_voice_session(kPath, after_ready({receive(), delta("Done."), completed("Done.")}));
  start();
  say_final("quiet please");
  ASSERT_TRUE(eventually([&] { return state_.completed_turns_since(0).turns.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::idle; }));
  EXPECT_EQ(state_.emotion(), static_cast<std::uint32_t>(runtime_control::Emotion::neutral));
  EXPECT_TRUE(eventually([&] { return last_command_is("assistant_audio 0 false"); }));
  EXPECT_TRUE(stop());
  // The opening message and turn.start are all that was sent. It is counted after the stop, when
  // nothing more can follow.
  EXPECT_EQ(texts().size(), 2u) << "no playback.completed for a turn without speech";
}

TEST_F(VoiceSessionTest, SpeechBackedUpBehindTheSpeakerIsDeliveredWholeAndInOrder) {
  // Three seconds of speech in 0.5-second frames: more than the two seconds the output may hold.
  std::vector<VoiceStep> steps = {receive(), audio_start()};
  // Six frames of 12,000 samples make 72,000, or 3 seconds, while the output may hold 48,000. The
  // session has to hold frames back until the speaker catches up.
  for (int i = 0; i < 6; ++i) steps.push_back(pcm(12'000));
  steps.push_back(audio_end());
  steps.push_back(completed("ok"));
  steps.push_back(receive());
  backend_->add_voice_session(kPath, after_ready(steps));
  start();
  say_final("count to three");
  ASSERT_TRUE(received(3));
  EXPECT_EQ(type_of(texts()[2]), "playback.completed");
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::idle; }));
  EXPECT_EQ(output()->played_samples(), 72'000u) << "every sample, none dropped";
  EXPECT_LE(output()->max_queued(), 48'000u) << "never more than two seconds ahead of the speaker";
  // Without this lower bound the test could pass with frames that trickle in and never put the
  // limit to the test.
  EXPECT_GE(output()->max_queued(), 36'000u) << "the frames came faster than they played";
  EXPECT_FALSE(logged("turn.cancel")) << "no delivery failed";
  EXPECT_TRUE(stop());
}

TEST_F(VoiceSessionTest, TalkingOverTheAssistantCancelsTheTurnAndTheNextUtteranceWaitsForTheAcknowledgement) {
  // The backend takes the first turn and starts to speak, waits for the cancel and delays its
  // acknowledgement by 400 ms. Both later utterances fall into that gap, and only then is the
  // script ready for a second turn.start.
  backend_->add_voice_session(
      kPath, after_ready({receive(), audio_start(), pcm(40'000), receive(), pause(400ms), cancelled(),
                          receive(), completed("second answer")}));
  start();
  say_final("first");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  // Speech heard while the assistant talks is enough to interrupt; no transcript is needed yet.
  say(speech_event::SpeechStarted{});
  ASSERT_TRUE(received(3));
  const json::Value cancel = parsed(texts()[2]);
  const std::string first_turn = parsed(texts()[1]).find("turnId")->as_string();
  EXPECT_EQ(json::to_compact(cancel),
            R"({"reason":"user_interrupted","turnId":")" + first_turn + R"(","type":"turn.cancel"})");
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::listening; }));
  EXPECT_EQ(state_.mouth_pose().open, 0.0F);
  say_final("one");
  say_final("two");
  ASSERT_TRUE(received(4));
  const json::Value second = parsed(texts()[3]);
  EXPECT_EQ(second.find("transcript")->as_string(), "two") << "only the latest waiting utterance is sent";
  // "one" and "two" have three characters and "first" has five, so transcript_chars=3 cannot match
  // the first turn's line.
  EXPECT_LT(log_index("event=turn_cancelled turn_id=" + first_turn), log_index("transcript_chars=3"))
      << "sent only after turn.cancelled";
  EXPECT_TRUE(eventually([&] { return state_.completed_turns_since(0).turns.size() == 1; }));
  EXPECT_EQ(output()->stream_log().front(), "begin " + first_turn);
  // The output is stopped right after it began, with no finish in between: speech that is already
  // queued is thrown away.
  EXPECT_EQ(output()->stream_log()[1], "stop " + first_turn);
  EXPECT_EQ(tools_->count("cancel_matching " + first_turn), 2u)
      << "at the barge-in and at the acknowledgement";
  EXPECT_TRUE(stop());
}

// The script takes the cancel and then stays silent. A push-to-talk press interrupts here, where
// the test before used detected speech.
TEST_F(VoiceSessionTest, WithoutAnAcknowledgementTheSessionEndsAfterTwoSeconds) {
  backend_->add_voice_session(kPath, after_ready({receive(), audio_start(), pcm(40'000), receive()}));
  start();
  say_final("first");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  say(speech_event::PttStarted{});
  ASSERT_TRUE(received(3));
  // Taken when the cancel has reached the backend, slightly after the session began to count, so
  // the check asks for 1.9 seconds and not the full two.
  const auto cancelled_at = Clock::now();
  auto result = outcome();
  EXPECT_GE(Clock::now() - cancelled_at, 1900ms);
  ASSERT_FALSE(result);
  // Marked retryable, so the voice loop can answer it with a new connection.
  EXPECT_EQ(result.error(), (AgentError{"turn cancellation acknowledgement timed out", true}));
}

TEST_F(VoiceSessionTest, ABargeInWithoutATurnOnlyListens) {
  backend_->add_voice_session(kPath, after_ready({}));
  // Set before the start, so that the change to neutral at the barge-in can be seen.
  state_.set_emotion(runtime_control::Emotion::joy);
  start();
  say(speech_event::SpeechStarted{});
  EXPECT_TRUE(eventually([&] {
    return phase() == AgentPhase::listening &&
           state_.emotion() == static_cast<std::uint32_t>(runtime_control::Emotion::neutral);
  }));
  EXPECT_TRUE(stop());
  EXPECT_EQ(texts().size(), 1u) << "nothing to cancel";
}

// Here the backend ends the turn unasked. With an open microphone the character goes back to
// listening, the unfinished caption is cleared and no acknowledgement is outstanding.
TEST_F(VoiceSessionTest, ABackendCancellationOfTheActiveTurnReturnsTheCharacterToListening) {
  voice_.set_open_mic(true);
  backend_->add_voice_session(kPath, after_ready({receive(), delta("Let me think"), cancelled()}));
  start();
  say_final("hmm");
  ASSERT_TRUE(eventually([&] { return logged("event=turn_cancelled"); }));
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::listening; }));
  EXPECT_EQ(state_.visual_snapshot().caption, "");
  EXPECT_TRUE(eventually([&] { return last_command_is("assistant_audio 0 false"); }));
  // The next utterance is a new turn at once: nothing waits for an acknowledgement.
  say_final("again");
  // The opening message and two turn.start messages.
  EXPECT_TRUE(received(3));
  EXPECT_TRUE(stop());
}

TEST_F(VoiceSessionTest, ATurnErrorFailsTheTurnAndAnErrorWithoutTurnEndsTheSession) {
  // The two errors differ in the turnId. With one, only the turn fails and the session lives on;
  // without one, the session itself ends. The pause between them gives the test time to see the
  // failed phase.
  backend_->add_voice_session(
      kPath,
      after_ready(
          {receive(),
           send(R"({"type":"turn.error","turnId":"{turnId}","code":"llm_failed",)"
                R"("message":"The model is unavailable.","retryable":true})"),
           pause(300ms),
           send(
               R"({"type":"turn.error","code":"bad_state","message":"session broken","retryable":false})")}));
  start();
  say_final("hello");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::failed; }));
  EXPECT_EQ(state_.visual_snapshot().caption, "The model is unavailable.");
  auto result = outcome();
  ASSERT_FALSE(result);
  // The code and the message are joined into one text, and retryable is taken over from the
  // backend.
  EXPECT_EQ(result.error(), (AgentError{"voice protocol error (bad_state): session broken", false}));
  EXPECT_TRUE(logged("Voice turn error code=llm_failed retryable=true: The model is unavailable."));
}

TEST_F(VoiceSessionTest, AnotherCharacterReconnectsInPlaceWithoutCancellingTheTurn) {
  // Scripts are used in the order they were added, so the first serves the original connection and
  // the second the one made for the new character.
  backend_->add_voice_session(kPath, after_ready({receive(), audio_start(), pcm(40'000)}));
  backend_->add_voice_session(kPath, after_ready({}));
  start();
  say_final("hello");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  voice_.selected_character.replace("mika");
  // The second argument selects the second connection, whose opening message already names the new
  // character.
  ASSERT_TRUE(received(1, 1));
  EXPECT_EQ(parsed(texts(1)[0]).find("character")->as_string(), "mika");
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::idle; }));
  EXPECT_TRUE(logged("Voice session switched to character=mika"));
  EXPECT_EQ(tools_->count("forget_all_cancelled"), 1u);
  EXPECT_TRUE(stop());
  // The old socket is closed with its turn still running. Read after the stop, when no further
  // message can arrive on it.
  for (const std::string& text : texts(0)) EXPECT_NE(type_of(text), "turn.cancel");
}

// Deactivation silences the session without ending it: the turn is cancelled and the character
// goes idle, but the speech pipeline keeps delivering events. The same session listens again once
// it is requested.
TEST_F(VoiceSessionTest, DeactivationCancelsTheTurnAndReactivationListensAgain) {
  voice_.set_open_mic(true);
  backend_->add_voice_session(kPath, after_ready({receive(), audio_start(), pcm(40'000), receive()}));
  start();
  say_final("hello");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  voice_.session_requested.store(false);
  ASSERT_TRUE(received(3));
  EXPECT_EQ(type_of(texts()[2]), "turn.cancel");
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::idle; }));
  // An utterance while inactive is dropped.
  say_final("ignored");
  // Waiting for this line proves that the utterance was received while inactive. Without it, the
  // reactivation below could overtake the event and turn it into a turn.
  ASSERT_TRUE(eventually([&] { return logged("event=transcript_received chars=7 session_active=false"); }));
  voice_.session_requested.store(true);
  EXPECT_TRUE(eventually([&] { return phase() == AgentPhase::listening; }));
  EXPECT_TRUE(stop());
  // The opening message, turn.start and turn.cancel: the ignored utterance sent nothing, not even
  // after the reactivation.
  EXPECT_EQ(texts().size(), 3u);
  EXPECT_GE(tools_->count("reset_interaction_state"), 3u) << "set-up, deactivation, reactivation";
}

TEST_F(VoiceSessionTest, AStopDuringSpeechCancelsTheTurnAndEndsWithoutError) {
  backend_->add_voice_session(kPath, after_ready({receive(), audio_start(), pcm(40'000), receive()}));
  start();
  say_final("hello");
  ASSERT_TRUE(eventually([&] { return phase() == AgentPhase::speaking; }));
  EXPECT_TRUE(stop());
  // The cancel is queued; the socket closes right after, so the trace is where it shows. The trace ended with
  // the session, and its last handle waited for the writer.
  const std::string trace =
      testing::read_file(*dir_ / "logs" / "zo-ruda-traces" / std::string(kSessionId) / "trace.jsonl");
  // Shows that the cancel was handed over before the socket went down, although the backend may
  // not have received it.
  EXPECT_NE(trace.find(R"("event":"turn.cancel.sent")"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("event":"session.ended")"), std::string::npos) << trace;
  EXPECT_EQ(tools_->count("cancel_all"), 1u) << "the tear-down cancels what still runs";
  EXPECT_EQ(tools_->count("shutdown_search_helper"), 1u);
}

TEST_F(VoiceSessionTest, ASharedScreenTravelsAsOneFittedFrame) {
  // A frame needs two permissions: the backend's, set here, and the user's sharing switch on the
  // next line.
  vision_frames_ = true;
  vision_.set_enabled(true);
  backend_->add_voice_session(kPath, after_ready({receive(), completed("I see it")}));
  start();
  say_final("what is this");
  ASSERT_TRUE(received(2));
  const json::Value start_message = parsed(texts()[1]);
  EXPECT_EQ(start_message.find("visionImage")->as_string(),
            "data:image/jpeg;base64," + util::base64_encode(fakes::small_jpeg()));
  EXPECT_TRUE(stop());
  EXPECT_TRUE(logged("vision_frame=true"));
  // One fitting per turn, with the backend's own limit, as that is the smaller one in this case.
  EXPECT_EQ(fit_limits_, (std::vector<std::uint64_t>{1'572'864}));
  EXPECT_TRUE(logged("Realtime vision released screen capture source"));
}

TEST_F(VoiceSessionTest, AFrameIsFittedToWhatTheVoiceMessageCanCarry) {
  // The backend allows 4 MiB images, but a frame of 3 MB would be 4 MB of Base64 in a 2.5 MiB message.
  vision_fake_ = std::make_shared<fakes::FakeVisionCapture>(fakes::padded_jpeg(3'000'000));
  // Far above the 3,000,000 bytes of the frame, so the backend's limit alone would let it pass
  // uncut.
  max_image_bytes_ = 4'194'304;
  vision_frames_ = true;
  vision_.set_enabled(true);
  backend_->add_voice_session(kPath, after_ready({receive(), completed("fine"), receive()}));
  start();
  say_final("look");
  ASSERT_TRUE(received(2));
  EXPECT_EQ(parsed(texts()[1]).find("visionImage")->as_string(),
            "data:image/jpeg;base64," + util::base64_encode(fakes::small_jpeg()));
  EXPECT_TRUE(stop()) << "the session went on";
  // Still the first connection, so the large frame did not cost the session its socket.
  EXPECT_EQ(backend_->voice_connections().size(), 1u);
  ASSERT_EQ(fit_limits_.size(), 1u);
  // 2,621,440 bytes of message, less the rest of turn.start and the data URL prefix, as Base64 groups.
  EXPECT_LT(fit_limits_[0], 1'966'080u);
  // Base64 turns 3 bytes into 4 characters, so 2,621,440 characters hold at most 1,966,080 bytes.
  // The lower bound leaves 6,080 bytes, about 8,100 characters, for everything else in the
  // message, so a limit that is cut far too small fails as well.
  EXPECT_GT(fit_limits_[0], 1'960'000u);
}

TEST_F(VoiceSessionTest, AFrameThatCannotBeFittedLeavesTheTurnWithoutOne) {
  vision_frames_ = true;
  vision_.set_enabled(true);
  // Three million extra bytes need more than 4 million Base64 characters, so the result cannot
  // fit. The session has to measure the fitted frame itself and drop it, while the spoken question
  // still goes out.
  services_.fit_frame_to_backend_limit = [](VisionFrame frame, std::uint64_t) -> Result<VisionFrame> {
    frame.jpeg.append(3'000'000, 'x');  // a fitting that ignores its limit
    return frame;
  };
  backend_->add_voice_session(kPath, after_ready({receive(), completed("fine"), receive()}));
  start();
  say_final("look");
  ASSERT_TRUE(received(2));
  EXPECT_TRUE(parsed(texts()[1]).find("visionImage")->is_null());
  EXPECT_TRUE(logged("Turn vision capture failed: fitted frame of "));
  EXPECT_TRUE(stop());
}

// One reason for a turn without a frame, with the log and the sharing switch as they should be
// afterwards.
struct FramelessCase {
  std::string name;
  // Whether the backend accepts frames. When it does not, no capture failure is reported, even
  // though the user is sharing.
  bool frames_flag;
  bool idle;
  // When set, the fake capture fails with this text, which must reach the log.
  std::optional<std::string> capture_error;
  std::string warning;  // empty: no warning at all
  // A single failed capture leaves sharing on; only the idle timeout switches it off.
  bool sharing_after;
};

// Lets GoogleTest name the case by its text in failure messages instead of dumping the bytes of
// the struct.
void PrintTo(const FramelessCase& c, std::ostream* out) { *out << c.name; }

class FramelessTurnTest : public VoiceSessionTest, public ::testing::WithParamInterface<FramelessCase> {};

TEST_P(FramelessTurnTest, TheTurnStillGoesWithoutAFrame) {
  const FramelessCase& c = GetParam();
  vision_frames_ = c.frames_flag;
  vision_.set_enabled(true);
  vision_fake_->set_idle(c.idle);
  if (c.capture_error) vision_fake_->fail_capture(*c.capture_error);
  backend_->add_voice_session(kPath, after_ready({receive(), completed("fine")}));
  start();
  say_final("look");
  ASSERT_TRUE(received(2));
  EXPECT_TRUE(parsed(texts()[1]).find("visionImage")->is_null());
  // The session is stopped before the log is searched, so the absence of a warning is final and
  // not just early.
  EXPECT_TRUE(stop());
  if (c.warning.empty()) {
    EXPECT_FALSE(logged("Turn vision capture failed"));
  } else {
    EXPECT_TRUE(logged(c.warning));
  }
  EXPECT_EQ(vision_.snapshot().enabled, c.sharing_after);
  EXPECT_TRUE(logged("vision_frame=false"));
}

// The last argument turns each row's name into part of the test name, so names may contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramelessTurnTest,
    ::testing::Values(
        FramelessCase{"FramesNotWantedByTheBackend", false, false, std::nullopt, "", true},
        FramelessCase{"ACaptureError", true, false, "screen worker stopped: gone",
                      "Turn vision capture failed: screen worker stopped: gone", true},
        FramelessCase{"FiveIdleMinutesSwitchSharingOff", true, true, std::nullopt,
                      "Turn vision capture failed: screen/camera sharing auto-disabled after idle timeout",
                      false}),
    [](const ::testing::TestParamInfo<FramelessCase>& info) { return info.param.name; });

struct ToolPolicyCase {
  std::string name;
  // The backend's policy. When it is false, the request is refused for that reason and the unknown
  // tool name is not mentioned.
  bool desktop_tools;
  std::string error;
};

void PrintTo(const ToolPolicyCase& c, std::ostream* out) { *out << c.name; }

class ToolRequestTest : public VoiceSessionTest, public ::testing::WithParamInterface<ToolPolicyCase> {};

// A request that cannot be carried out still gets exactly one answer, as the backend's script
// waits for it before completing the turn.
TEST_P(ToolRequestTest, ARequestOfTheActiveTurnIsAnsweredWithOneToolResult) {
  const ToolPolicyCase& c = GetParam();
  desktop_tools_ = c.desktop_tools;
  // Brings back the production tool layer and tool calls in place of the recorders, because the
  // text of the answer is what is tested.
  services_.create_tool_layer = production_session_services().create_tool_layer;
  services_.create_tool_calls = &make_session_tool_calls;
  backend_->add_voice_session(
      kPath,
      after_ready({receive(),
                   send(R"({"type":"tool.request","turnId":"{turnId}","callId":"c1","name":"Web_Read",)"
                        R"("arguments":{}})"),
                   receive(), completed("I could not search")}));
  start();
  say_final("find my notes");
  ASSERT_TRUE(received(3));
  const std::string turn_id = parsed(texts()[1]).find("turnId")->as_string();
  // The answer repeats the call id and the turn id of the request. Keys are in alphabetical order,
  // so the whole text can be compared.
  EXPECT_EQ(texts()[2], R"({"callId":"c1","error":")" + c.error + R"(","ok":false,"turnId":")" + turn_id +
                            R"(","type":"tool.result"})");
  EXPECT_TRUE(eventually([&] { return state_.completed_turns_since(0).turns.size() == 1; }));
  EXPECT_TRUE(stop());
  // A refused or unknown tool still counts as a request of the turn.
  EXPECT_TRUE(logged("event=turn_completed turn_id=" + turn_id + " tool_requests=1"));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ToolRequestTest,
    ::testing::Values(ToolPolicyCase{"AllowedWithoutNativeTools", true, "unknown desktop tool: Web_Read"},
                      ToolPolicyCase{"RefusedByTheBackend", false,
                                     "desktop tools are disabled by backend policy"}),
    [](const ::testing::TestParamInfo<ToolPolicyCase>& info) { return info.param.name; });

TEST_F(VoiceSessionTest, TheNativeComputerUseContractIsSentAtSetUp) {
  desktop_tools_ = true;
  config_.features->native_computer_use = true;
  // Higher than the client supports, so the message below must carry 3.
  config_.features->native_computer_use_version = 7;
  config_.features->computer_use = true;
  backend_->add_voice_session(kPath, after_ready({receive()}));
  start();
  // The second message arrives although nobody has spoken, so it belongs to the set-up and not to
  // a turn.
  ASSERT_TRUE(received(2));
  EXPECT_EQ(texts()[1],
            R"({"platform":"windows","provider":"native","type":"computer_use.configure","version":3})");
  // The general computer_use flag is on as well, yet the native contract takes its place and the
  // helper is not started.
  EXPECT_EQ(tools_->count("start_lcu_helper"), 0u);
  EXPECT_TRUE(stop());
}

// Calls the function directly and starts no session. A missing version counts as 1, 0 is raised to
// 1, and 7 is lowered to 3.
TEST_F(VoiceSessionTest, TheComputerUseVersionIsBoundedToOneToThree) {
  const std::vector<std::pair<std::optional<std::uint8_t>, std::uint8_t>> cases = {
      {std::nullopt, 1}, {0, 1}, {2, 2}, {3, 3}, {7, 3}};
  for (const auto& [advertised, expected] : cases) {
    realtime_config::PcConfigResponse config;
    config.features = realtime_config::PcFeatureFlags{};
    config.features->native_computer_use_version = advertised;
    EXPECT_EQ(voice_session::computer_use_version(config), expected);
  }
}

TEST_F(VoiceSessionTest, AMissingMicrophoneIsRetriedWithAGrowingDelayUntilAStop) {
  // The delay doubles up to a ceiling of 5 seconds: 250 becomes 500, while 4000 would become 8000
  // and is cut.
  EXPECT_EQ(voice_session::next_microphone_retry(250ms), 500ms);
  EXPECT_EQ(voice_session::next_microphone_retry(4000ms), 5000ms);
  EXPECT_EQ(voice_session::next_microphone_retry(5000ms), 5000ms);
  // Counted on the agent thread and read after stop() has joined it, so a plain int is enough.
  int attempts = 0;
  services_.open_microphone = [&](const std::optional<std::string>&,
                                  agent::VoiceControl&) -> Result<std::unique_ptr<MicrophoneStream>> {
    ++attempts;
    return fail("no default input device");
  };
  start();
  // The delay of 500 ms is announced at the second failure, so by then the session has tried at
  // least twice.
  ASSERT_TRUE(eventually([&] { return logged("retrying in 500 ms"); }));
  EXPECT_TRUE(stop());
  EXPECT_TRUE(logged("Voice input is not available; retrying in 250 ms: no default input device"));
  EXPECT_GE(attempts, 2);
  // The microphone comes before the socket, so without one the backend is not contacted.
  EXPECT_TRUE(backend_->voice_connections().empty());
}

TEST_F(VoiceSessionTest, SetUpFailuresEndTheSessionForARetry) {
  services_.start_speech_output =
      [](util::Sender<audio::RenderChunk>) -> Result<std::unique_ptr<SpeechOutput>> {
    return fail("spawn audio thread: Resource temporarily unavailable");
  };
  start();
  auto result = outcome();
  ASSERT_FALSE(result);
  // The message passes through unchanged and is marked retryable, since a shortage of threads may
  // be over by the next attempt.
  EXPECT_EQ(result.error(), (AgentError{"spawn audio thread: Resource temporarily unavailable", true}));
}

TEST_F(VoiceSessionTest, TheSpeechPipelineEndingEndsTheSession) {
  backend_->add_voice_session(kPath, after_ready({}));
  start();
  // An error event means that the pipeline itself has ended, unlike TranscriptFailed, which loses
  // a single utterance.
  say(speech_event::Error{"Silero VAD failed"});
  auto result = outcome();
  ASSERT_FALSE(result);
  // Marked retryable here, but the voice loop gives up on this very text, because it names the
  // speech model. The session only reports; the loop decides.
  EXPECT_EQ(result.error(), (AgentError{"Silero VAD failed", true}));
}

// An utterance that gives no transcript, heard as nothing or lost to the recogniser, sends nothing and
// leaves the session listening for the next one.
struct UtteranceWithoutTurnCase {
  const char* name;
  local_speech::LocalSpeechEvent event;
  // Text that must appear in the log. It doubles as the signal that the session has dealt with the
  // event.
  const char* warning;
};

void PrintTo(const UtteranceWithoutTurnCase& c, std::ostream* out) { *out << c.name; }

class UtteranceWithoutTurnTest : public VoiceSessionTest,
                                 public ::testing::WithParamInterface<UtteranceWithoutTurnCase> {};

TEST_P(UtteranceWithoutTurnTest, TheSessionListensAgainAndTakesTheNextUtterance) {
  const UtteranceWithoutTurnCase& c = GetParam();
  // Has room for one turn.start only, the one of the later utterance. A turn sent for the lost
  // utterance would use up this reply.
  backend_->add_voice_session(kPath, after_ready({receive(), delta("Yes."), completed("Yes.")}));
  // Raised beforehand so that the check below can see the lost utterance clear it; otherwise the
  // launcher would keep waiting for a transcript.
  voice_.transcript_to_launcher.store(true);
  start();
  // Waits for the session to be ready, so the command list and the phase checked below come from
  // the utterance and not from a set-up still going on.
  ASSERT_TRUE(
      eventually([&] { return state_.visual_snapshot().transport == runtime_state::TransportState::ready; }));
  say(c.event);
  ASSERT_TRUE(eventually([&] { return logged(c.warning); }));
  // The same command that ends a silent turn, so the pipeline is released in the same way.
  EXPECT_EQ(speech()->commands(), (std::vector<std::string>{"assistant_audio 0 false"}));
  EXPECT_FALSE(voice_.transcript_to_launcher.load());
  EXPECT_EQ(phase(), AgentPhase::idle);
  EXPECT_EQ(texts().size(), 1u) << "no turn for the lost utterance";

  // The real proof of recovery: the same session on the same connection turns the next utterance
  // into a turn.
  say_final("are you there");
  ASSERT_TRUE(received(2));
  EXPECT_EQ(type_of(texts()[1]), "turn.start");
  EXPECT_EQ(parsed(texts()[1]).find("transcript")->as_string(), "are you there");
  EXPECT_TRUE(stop());
}

INSTANTIATE_TEST_SUITE_P(
    Utterances, UtteranceWithoutTurnTest,
    ::testing::Values(UtteranceWithoutTurnCase{"Empty", speech_event::TranscriptEmpty{},
                                               "WARN nuvel_runtime::agent::websocket_session - zo_ruda_trace "
                                               "event=transcript_empty"},
                      UtteranceWithoutTurnCase{
                          "Failed",
                          speech_event::TranscriptFailed{"Parakeet transcription failed: decoder error"},
                          "WARN nuvel_runtime::agent::websocket_session - Local transcription failed: "
                          "Parakeet transcription failed: decoder error"}),
    [](const ::testing::TestParamInfo<UtteranceWithoutTurnCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(VoiceSessionTest, ALostConnectionEndsTheSessionWithItsTextInTheTrace) {
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard; the close comes
  // right after session.ready, with no turn running.
  backend_->add_voice_session(kPath, after_ready({close_with(4000, "gone")}));
  start();
  auto result = outcome();
  ASSERT_FALSE(result);
  // Both the code and the reason end up in the message, so the voice loop's warning can show why
  // the connection was lost.
  EXPECT_EQ(result.error().message, "voice socket closed (4000): gone");
  EXPECT_TRUE(result.error().retryable);
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
