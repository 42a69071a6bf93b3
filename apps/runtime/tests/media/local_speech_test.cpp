/*
 * Drives the local speech service from push-to-talk holds to the events it reports. Transcripts
 * come from a recogniser loaded from a fixture folder, from one scripted by the test, or from a
 * test backend over HTTP. The fixture gives the service a loop thread, a Microphone plays samples
 * into its channels, and the tests read its events as short strings. Latches, log lines and
 * request counts fix the order of steps across threads. The plain tests at the end cover request
 * building and command conversion.
 */
#include "agent/speech/local_speech/local_speech.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "application/telemetry/telemetry.hpp"
#include "doubles/agent/speech/local_speech/scripted_recognizer.hpp"
#include "speech_test_support.hpp"
#include "support/log.hpp"
#include "testing/build_paths.hpp"
#include "testing/log_capture.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::local_speech {
namespace {

namespace asio = boost::asio;
namespace fixtures = nuvel::testing::recognizer;
using namespace std::chrono_literals;
using fixtures::Frame;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t kMicRate = 16000;
// 320 samples, which is 20 ms at 16 kHz.
constexpr std::size_t kBatch = kMicRate / 50;

// The agent thread's runtime: a single-threaded io_context on a thread of its own. Like the runtime's agent
// thread, it ends once its tasks have: an upload still in flight holds the HTTP client's completion on this
// io_context, and a loop stopped and destroyed under it would be written to when the reply came.
class AgentLoop {
 public:
  AgentLoop() : thread_([this] { io_.run(); }) {}
  ~AgentLoop() {
    // Dropping the work guard lets run() return once no work is left. Joining first would block
    // for good, since the guard keeps run() going.
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Declared last so that io_ and work_ exist before the thread calls run(); without the guard,
  // run() could find no work and return at once.
  std::thread thread_;
};

// What the microphone would hand over: the two channels' sending ends.
struct Microphone {
  util::Sender<audio_in::MicBatch> batches;
  util::Sender<audio_in::MicControl> control;
  // Batches sent in the current hold. The number goes out with the release and says how many
  // batches must come before it.
  std::uint64_t sent = 0;

  // One push-to-talk hold with these 16 kHz samples.
  void hold(const std::vector<std::int16_t>& samples) {
    EXPECT_TRUE(control.send(audio_in::mic_control::Pressed{}));
    sent = 0;
    for (std::size_t i = 0; i < samples.size(); i += kBatch) {
      audio_in::SampleBuffer buffer(
          samples.begin() + static_cast<std::ptrdiff_t>(i),
          samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), i + kBatch)));
      EXPECT_TRUE(batches.send(audio_in::MicBatch(std::move(buffer), std::nullopt)));
      ++sent;
      // Paced like a device (which delivers a batch every 20 ms, here faster), so that the processing
      // queue is not flooded by one burst.
      std::this_thread::sleep_for(1ms);
    }
    // Audio and control travel on separate channels, so the count is what keeps the release from
    // overtaking the hold's last batches. The tail is empty because the loop has already sent
    // every sample.
    EXPECT_TRUE(control.send(audio_in::mic_control::Released{{}, sent}));
  }
};

std::string describe(const LocalSpeechEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, local_speech_event::ModelReady>) return "ready";
        if constexpr (std::is_same_v<E, local_speech_event::PttStarted>) return "ptt";
        if constexpr (std::is_same_v<E, local_speech_event::SpeechStarted>) return "speech";
        if constexpr (std::is_same_v<E, local_speech_event::Transcript>) return "transcript " + e.text;
        if constexpr (std::is_same_v<E, local_speech_event::TranscriptEmpty>) return "empty";
        if constexpr (std::is_same_v<E, local_speech_event::Error>) return "error " + e.message;
        if constexpr (std::is_same_v<E, local_speech_event::TranscriptFailed>) return "failed " + e.message;
      },
      event);
}

// Builds a loader that ignores the model folder. Each load copies the steps, so its recogniser
// starts the script afresh; the tests count on one step per transcription, in order.
RecognizerLoader scripted(std::vector<ScriptedRecognizer::Step> steps) {
  return [steps = std::move(steps)](const std::filesystem::path&)
             -> speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>> {
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<ScriptedRecognizer>(steps));
  };
}

// A latch a recogniser step waits on, and tells when it has begun waiting.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  // Waiting gives up the mutex, so release() can get in. Both waits end after 60 s so that a
  // failed test does not hang: wait_open() then returns as if the gate had opened, wait_entered()
  // returns false.
  void wait_open() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Gives each test a complete model folder of its own and a service started on demand. start()
// wires up the channels, hold() on mic_ feeds them, and next_outcome() or wait_for() reads the
// events, both adding what they read to seen_.
class LocalSpeechService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(speech_test::onnx_runtime_ready());
    auto dir = nuvel::testing::TempDir::create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(fixtures::assemble_model_folder(dir_->path()));
    std::filesystem::copy_file(::nuvel::testing::build_paths::kSileroTestModel,
                               dir_->path() / "silero_vad_v4.onnx");
    settings_.speech_model_dir = dir_->path().string();
    settings_.language = "en";
  }

  // Starts the service on fresh microphone channels, keeping the handle in speech_.
  Result<void> start(LocalSpeechDependencies dependencies = {}) {
    auto [batches, batches_in] = util::make_channel<audio_in::MicBatch>(audio_in::kMicBatchChannelCapacity);
    auto [control, control_in] = util::make_channel<audio_in::MicControl>(util::kUnboundedCapacity);
    auto [render, render_in] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    mic_.emplace(Microphone{std::move(batches), std::move(control)});
    // Nothing is sent on it here; keeping the sender leaves the render channel open while the
    // service runs.
    render_.emplace(std::move(render));
    auto speech =
        local_speech::start(loop_.executor(), settings_, std::move(batches_in), std::move(control_in),
                            kMicRate, false, std::move(render_in), dependencies);
    // speech_ is not set on failure, so a test must check the result before it reads events.
    if (!speech) return speech.error();
    speech_.emplace(std::move(*speech));
    return {};
  }

  // The next event that is neither ModelReady nor PttStarted (which come at their own pace), as text.
  std::string next_outcome(std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short waits let the loop notice the deadline and a closed channel, which is looked for
      // when a receive comes back empty.
      auto event = speech_->events.receive_for(100ms);
      if (!event) {
        if (speech_->events.is_closed()) return "closed";
        continue;
      }
      const std::string text = describe(*event);
      // Recorded before the filter below, so a test can still find ready and ptt in seen_.
      seen_.push_back(text);
      if (auto* transcript = std::get_if<local_speech_event::Transcript>(&*event))
        last_transcript_ = *transcript;
      if (text != "ready" && text != "ptt") return text;
    }
    return "timed out";
  }

  // Waits until `count` events described as `wanted` have been seen.
  bool wait_for(const std::string& wanted, std::size_t count, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Events that next_outcome() has already read count too, so `count` is a total for the test,
    // not a number still to come. Transcripts read here do not reach last_transcript_.
    while (static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), wanted)) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (auto event = speech_->events.receive_for(100ms)) seen_.push_back(describe(*event));
    }
    return true;
  }

  // Enough samples for a push-to-talk hold above the minimum once the gate's pre-roll and tail are taken
  // off; the recogniser tests decode them as Hello, world.
  static std::vector<std::int16_t> spoken_hello() {
    std::vector<Frame> frames = {Frame(1).picks({0}), Frame(2), Frame(3).picks({1, 2}), Frame(4).picks({3})};
    for (std::int16_t id = 5; id <= 120; ++id) frames.emplace_back(id);
    std::vector<std::int16_t> samples;
    for (const auto& frame : frames)
      samples.insert(samples.end(), frame.values().begin(), frame.values().end());
    return samples;
  }

  // Members are destroyed in reverse order, so speech_, mic_ and the folder go before loop_, whose
  // destructor waits for the remaining tasks. Were loop_ to go first, it would wait while the
  // service's channels are still held open.
  AgentLoop loop_;
  std::optional<nuvel::testing::TempDir> dir_;
  agent_host::AgentSettings settings_;
  std::optional<Microphone> mic_;
  std::optional<util::Sender<audio::RenderChunk>> render_;
  std::optional<LocalSpeech> speech_;
  std::vector<std::string> seen_;
  std::optional<local_speech_event::Transcript> last_transcript_;
};

TEST_F(LocalSpeechService, ChecksTheModelFolderInOrder) {
  const std::string repair = ". Repair it from launcher Audio settings.";
  // An unset folder counts as not installed and gets a message of its own; one that is set but
  // unusable asks for a repair.
  settings_.speech_model_dir.reset();
  EXPECT_EQ(start().error().message,
            "Local speech model is not installed. Open Settings > Voice in the launcher to add it.");

  const std::string invalid = "Local speech model directory is missing or invalid" + repair;
  settings_.speech_model_dir = "relative/models";
  EXPECT_EQ(start().error().message, invalid);
  settings_.speech_model_dir = (dir_->path() / "absent").string();
  EXPECT_EQ(start().error().message, invalid);
  settings_.speech_model_dir = (dir_->path() / "vocab.txt").string();  // a file, not a folder
  EXPECT_EQ(start().error().message, invalid);

  settings_.speech_model_dir = dir_->path().string();
  // Both files are gone, yet the message names nemo128.onnx: the check stops at the first missing
  // file in its order.
  std::filesystem::remove(dir_->path() / "vocab.txt");
  std::filesystem::remove(dir_->path() / "nemo128.onnx");
  EXPECT_EQ(start().error().message, "Local speech model is missing nemo128.onnx" + repair);
  // One byte is enough to pass this check, which then moves on to vocab.txt, where a folder of
  // that name counts as missing.
  std::ofstream(dir_->path() / "nemo128.onnx") << "x";
  std::filesystem::create_directory(dir_->path() / "vocab.txt");
  EXPECT_EQ(start().error().message, "Local speech model is missing vocab.txt" + repair);
}

TEST_F(LocalSpeechService, ReportsAVoiceProcessorThatCannotStart) {
  LocalSpeechDependencies no_canceller;
  no_canceller.make_echo_canceller = []() -> Result<std::unique_ptr<audio::EchoCanceller>> {
    return fail("no audio processing");
  };
  EXPECT_EQ(start(no_canceller).error().message, "echo canceller could not start: no audio processing");

  // The file still exists, so the folder check passes and the failure comes from loading the
  // model. This start uses the default dependencies, so the canceller is not what fails.
  std::ofstream(dir_->path() / "silero_vad_v4.onnx", std::ios::trunc) << "not a model";
  auto broken_vad = start();
  ASSERT_FALSE(broken_vad);
  EXPECT_THAT(broken_vad.error().message,
              StartsWith("Silero VAD failed to load: inference error: failed to load VAD model: "));
}

TEST_F(LocalSpeechService, TranscribesAPushToTalkHoldWithTheLocalRecognizer) {
  ASSERT_TRUE(start());
  const auto samples = spoken_hello();
  mic_->hold(samples);
  EXPECT_EQ(next_outcome(), "transcript Hello, world.");
  ASSERT_TRUE(last_transcript_);
  EXPECT_EQ(last_transcript_->audio_duration, std::chrono::milliseconds(samples.size() * 1000 / 16000));
  EXPECT_EQ(last_transcript_->trailing_silence, std::chrono::nanoseconds(0));
  EXPECT_THAT(seen_, ::testing::Contains("ready"));
  EXPECT_THAT(seen_, ::testing::Contains("ptt"));
}

TEST_F(LocalSpeechService, DropsAResultThatNewerSpeechMadeStale) {
  auto gate = std::make_shared<Gate>();
  LocalSpeechDependencies slow;
  // The first step blocks at the gate and keeps the first hold in transcription until the test
  // lets go; the second answers the second hold at once.
  slow.load_recognizer = scripted(
      {[gate]() -> speech_recognizer::TranscribeResult<std::string> {
         gate->wait_open();
         return std::string("stale words");
       },
       []() -> speech_recognizer::TranscribeResult<std::string> { return std::string("fresh words"); }});
  ASSERT_TRUE(start(slow));
  mic_->hold(spoken_hello());
  // Without this wait the second press could come before the first hold reached the recogniser,
  // and the script's steps could fall to the wrong holds.
  ASSERT_TRUE(gate->wait_entered());
  // Pressing again while the first hold is being transcribed makes its result stale.
  mic_->hold(spoken_hello());
  // The second press must have taken effect before the gate opens, or the first result could still
  // be current and be delivered.
  ASSERT_TRUE(wait_for("ptt", 2));
  gate->release();
  EXPECT_EQ(next_outcome(), "transcript fresh words");
  EXPECT_THAT(seen_, Not(::testing::Contains("transcript stale words")));
}

// A recogniser that loads only once `gate` opens and then answers "first".
RecognizerLoader loading_behind(std::shared_ptr<Gate> gate) {
  return [gate](const std::filesystem::path& dir) {
    // Blocks the load itself, not a transcription. The scripted loader is then built and called at
    // once, with a single step.
    gate->wait_open();
    return scripted(
        {[]() -> speech_recognizer::TranscribeResult<std::string> { return std::string("first"); }})(dir);
  };
}

TEST_F(LocalSpeechService, AnUtteranceFinishedWhileTheRecognizerLoadsWaitsForIt) {
  auto gate = std::make_shared<Gate>();
  auto log = std::make_shared<nuvel::testing::LogCapture>();
  logging::install_logger(log, logging::LogLevel::info);
  LocalSpeechDependencies slow_load;
  slow_load.load_recognizer = loading_behind(gate);
  ASSERT_TRUE(start(slow_load));
  mic_->hold(spoken_hello());
  // The gate is still shut here, so the utterance is complete before the recogniser has loaded.
  // Opening the gate earlier could let the load finish first, and nothing would have to wait.
  EXPECT_TRUE(log->wait_for_message_containing("local_speech event=ptt_released"));
  logging::install_logger(nullptr, logging::LogLevel::off);
  gate->release();
  EXPECT_EQ(next_outcome(), "transcript first");
  EXPECT_THAT(seen_, ::testing::Contains("ready"));
}

TEST_F(LocalSpeechService, AnUtteranceFindingTheSlotTakenIsDropped) {
  auto gate = std::make_shared<Gate>();
  auto log = std::make_shared<nuvel::testing::LogCapture>();
  logging::install_logger(log, logging::LogLevel::info);
  LocalSpeechDependencies slow_load;
  slow_load.load_recognizer = loading_behind(gate);
  ASSERT_TRUE(start(slow_load));
  mic_->hold(spoken_hello());
  // One utterance can wait for the recogniser. The first hold takes that place, so the second
  // finds it full and is dropped.
  mic_->hold(spoken_hello());
  // The numbers show that a hold moves the generation on by two: the first utterance is 2, the
  // second 4.
  EXPECT_TRUE(
      log->wait_for_message_containing("local_speech event=model_queue_drop generation=4 reason=full"));
  gate->release();
  // The first was waiting, but the second press made its result stale: it is discarded unsent.
  EXPECT_TRUE(log->wait_for_message_containing(
      "local_speech event=transcription_discarded generation=2 current_generation=4"));
  logging::install_logger(nullptr, logging::LogLevel::off);
  while (auto event = speech_->events.receive_for(100ms)) seen_.push_back(describe(*event));
  EXPECT_THAT(seen_, Not(::testing::Contains("transcript first")));
}

TEST_F(LocalSpeechService, GoesOnAfterAnUtteranceFailsToTranscribe) {
  LocalSpeechDependencies flaky;
  flaky.load_recognizer = scripted(
      {[]() -> speech_recognizer::TranscribeResult<std::string> {
         return speech_recognizer::TranscribeError::inference("boom");
       },
       []() -> speech_recognizer::TranscribeResult<std::string> { return std::string("  second try \n"); }});
  ASSERT_TRUE(start(flaky));
  mic_->hold(spoken_hello());
  const std::string failure = next_outcome();
  EXPECT_EQ(failure, "failed Speech transcription failed: inference error: boom");
  // The words that stop the voice agent from reconnecting stay out of a single utterance's failure.
  for (const char* final_word : {"Parakeet", "speech model", "Silero VAD", "account_access_recheck_required"})
    EXPECT_THAT(failure, Not(HasSubstr(final_word)));
  mic_->hold(spoken_hello());
  // The script's answer is padded with spaces and a line break; the event carries it trimmed.
  EXPECT_EQ(next_outcome(), "transcript second try");
}

TEST_F(LocalSpeechService, ARecognizerThatDoesNotLoadEndsLocalSpeech) {
  LocalSpeechDependencies broken;
  broken.load_recognizer = [](const std::filesystem::path&)
      -> speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>> {
    return speech_recognizer::TranscribeError::inference("bad model");
  };
  // start() does not report a recogniser that fails to load; the failure arrives as an Error
  // event, with no hold needed.
  ASSERT_TRUE(start(broken));
  EXPECT_EQ(next_outcome(), "error Parakeet model failed to load: inference error: bad model");
}

TEST_F(LocalSpeechService, DroppingTheHandleWindsEverythingDown) {
  ASSERT_TRUE(start());
  // The receiving end is taken out so that the closing can be observed. The control sender alone
  // is then dropped, while the microphone's senders stay open in mic_, so it is the lost control
  // end that must wind the service down.
  auto events = std::move(speech_->events);
  { auto control = std::move(speech_->control); }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!events.is_closed() && std::chrono::steady_clock::now() < deadline) (void)events.receive_for(100ms);
  EXPECT_TRUE(events.is_closed());
}

TEST_F(LocalSpeechService, SendsJapaneseToTheBackendAndGoesOnAfterAFailedUpload) {
  auto backend = nuvel::testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const std::string path = "/api/speech/transcriptions/";
  // Replies are used up in the order they are added, one per upload: an unreadable recording, a
  // transcript, then a refused account.
  nuvel::testing::ScriptedReply bad;
  bad.status = 400;
  // The token field is there to be hidden: the failure text must show it redacted, and no log line
  // may contain its value.
  bad.body = R"({"detail":"unreadable audio","token":"leak"})";
  (*backend)->add_reply("POST", path, bad);
  nuvel::testing::ScriptedReply good;
  good.body = "{\"content\":\"  \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf  \"}";
  (*backend)->add_reply("POST", path, good);
  nuvel::testing::ScriptedReply refused;
  refused.status = 401;
  (*backend)->add_reply("POST", path, refused);

  // Mixed case must still select the backend, and the request must carry the language as it was
  // set.
  settings_.language = "Ja";
  settings_.backend_base_url = (*backend)->origin();
  settings_.session_token = "jp-session-token";
  auto log = std::make_shared<nuvel::testing::LogCapture>();
  logging::install_logger(log, logging::LogLevel::trace);
  LocalSpeechDependencies no_local;
  no_local.load_recognizer = [](const std::filesystem::path&)
      -> speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>> {
    ADD_FAILURE() << "the local recogniser was loaded for Japanese";
    return speech_recognizer::TranscribeError::other("unexpected");
  };
  ASSERT_TRUE(start(no_local));

  mic_->hold(spoken_hello());
  EXPECT_EQ(next_outcome(),
            R"(failed backend returned 400 Bad Request: {"detail":"unreadable audio","token":"<redacted>"})");
  mic_->hold(spoken_hello());
  EXPECT_EQ(next_outcome(), "transcript \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf");
  // Only the account's refusal ends local speech.
  mic_->hold(spoken_hello());
  EXPECT_EQ(next_outcome(), "error account_access_recheck_required");
  // No local model is loaded, but ready is still sent, once for the service and not once per hold.
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "ready"), 1);

  const auto requests = (*backend)->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr("name=\"language\"\r\n\r\nJa\r\n"));
  logging::install_logger(nullptr, logging::LogLevel::off);
  // Guards the loop below, which would pass on an empty log.
  EXPECT_FALSE(log->messages().empty());
  for (const auto& line : log->messages()) {
    EXPECT_THAT(line, Not(HasSubstr("jp-session-token")));
    EXPECT_THAT(line, Not(HasSubstr("leak")));
  }
}

TEST_F(LocalSpeechService, DropsACloudResultThatNewerSpeechMadeStale) {
  auto backend = nuvel::testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const std::string path = "/api/speech/transcriptions/";
  nuvel::testing::ScriptedReply slow;
  slow.body = R"({"content":"old words"})";
  // Keeps the first upload unanswered while the second hold is played.
  slow.delay = 2s;
  (*backend)->add_reply("POST", path, slow);
  nuvel::testing::ScriptedReply fresh;
  fresh.body = R"({"content":"new words"})";
  (*backend)->add_reply("POST", path, fresh);
  settings_.language = "ja";
  settings_.backend_base_url = (*backend)->origin();
  settings_.session_token = "t";
  ASSERT_TRUE(start());

  const auto uploads = [] {
    return telemetry::LocalTelemetry::global().counter(telemetry::Counter::japanese_stt);
  };
  // Taken as a difference, since the counter is shared by the whole process.
  const auto uploads_before = uploads();
  mic_->hold(spoken_hello());
  // The first upload must have reached the backend, so that what goes stale is a request in flight
  // and each reply meets its own hold.
  ASSERT_TRUE((*backend)->wait_for_requests(1, 60s));
  mic_->hold(spoken_hello());
  EXPECT_EQ(next_outcome(), "transcript new words");
  EXPECT_THAT(seen_, Not(::testing::Contains("transcript old words")));
  // The dropped upload is not counted either.
  EXPECT_EQ(uploads(), uploads_before + 1);
}

TEST(TranscriptionRequest, CarriesTheUtteranceAsFloatsWithItsLength) {
  // 16384 / 32768 is 0.5, and 4000 samples at 16 kHz last 250 ms; the trailing silence and the
  // generation are passed on unchanged.
  Utterance utterance{std::vector<std::int16_t>(4000, 16384), std::chrono::milliseconds(360), 7};
  const TranscriptionRequest request = make_request(utterance);
  ASSERT_EQ(request.samples.size(), 4000u);
  EXPECT_EQ(request.samples.front(), 0.5f);
  EXPECT_EQ(request.audio_duration, std::chrono::milliseconds(250));
  EXPECT_EQ(request.trailing_silence, std::chrono::milliseconds(360));
  EXPECT_EQ(request.generation, 7u);
}

TEST(LocalSpeechCommand, BecomesTheControlMessage) {
  // Of the codes tried here, 0 gives Idle, 2 ReplyPending and 3 ReplyAudio, while 4 gives no
  // message at all. The second field comes back as `audible`.
  const auto pending = to_speech_input(local_speech_command::AssistantAudio{2, false});
  ASSERT_TRUE(pending);
  const auto* phase = std::get_if<speech_input::Phase>(&*pending);
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->phase, TurnPhase::ReplyPending);

  const auto heard = to_speech_input(local_speech_command::AssistantAudio{0, true});
  ASSERT_TRUE(heard);
  EXPECT_EQ(std::get<speech_input::Phase>(*heard).phase, TurnPhase::Idle);
  EXPECT_TRUE(std::get<speech_input::Phase>(*heard).audible);
  EXPECT_EQ(
      std::get<speech_input::Phase>(*to_speech_input(local_speech_command::AssistantAudio{3, false})).phase,
      TurnPhase::ReplyAudio);
  EXPECT_FALSE(to_speech_input(local_speech_command::AssistantAudio{4, false}));

  const auto mode = to_speech_input(local_speech_command::MicrophoneMode{true});
  ASSERT_TRUE(mode);
  EXPECT_TRUE(std::get<speech_input::SetMode>(*mode).open_mic);
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
