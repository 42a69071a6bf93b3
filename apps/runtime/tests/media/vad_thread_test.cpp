#include "agent/speech/local_speech/vad_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/speech/local_speech/sample_format.hpp"
#include "doubles/agent/audio/scripted_echo_canceller.hpp"
#include "speech_test_support.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Samples = std::vector<std::int16_t>;
using audio::ScriptedCancellerFailures;
using audio::ScriptedCancellerLog;
using audio::ScriptedEchoCanceller;

audio::EchoCancellerFactory scripted_factory(std::shared_ptr<ScriptedCancellerLog> log,
                                             ScriptedCancellerFailures failures = {}) {
  return [log, failures]() -> Result<std::unique_ptr<audio::EchoCanceller>> {
    const int number = [&] {
      std::lock_guard lock(log->mutex);
      return ++log->created;
    }();
    if (failures.fail_creation_from != 0 && number >= failures.fail_creation_from)
      return fail("no canceller");
    return std::unique_ptr<audio::EchoCanceller>(std::make_unique<ScriptedEchoCanceller>(log, failures));
  };
}

std::string event_name(const LocalSpeechEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, local_speech_event::PttStarted>)
          return "PttStarted";
        else if constexpr (std::is_same_v<T, local_speech_event::SpeechStarted>)
          return "SpeechStarted";
        else if constexpr (std::is_same_v<T, local_speech_event::Error>)
          return "Error: " + e.message;
        else
          return "other";
      },
      event);
}

// The thread with its channels; the test holds the far ends.
class VadThreadHarness {
 public:
  VadThreadHarness() {
    auto render = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    auto startup = util::make_channel<StartupReport>(1);
    auto events = util::make_channel<LocalSpeechEvent>(kEventChannelCapacity);
    auto queue = util::make_channel<SpeechInput>(kProcessingQueueCapacity);
    auto utterances = util::make_channel<Utterance>(kUtteranceChannelCapacity);
    render_.emplace(std::move(render.first));
    queue_.emplace(std::move(queue.first));
    startup_.emplace(std::move(startup.second));
    events_.emplace(std::move(events.second));
    utterances_.emplace(std::move(utterances.second));
    inputs_.emplace(VadThreadInputs{std::move(render.second), std::move(startup.first),
                                    ::nuvel::testing::build_paths::kSileroTestModel, SpeechTuning{}, 0.3f,
                                    std::move(events.first), std::move(queue.second), generation_,
                                    std::move(utterances.first), false, audio::create_echo_canceller});
  }

  VadThreadInputs& inputs() { return *inputs_; }

  // Starts the thread and returns its start-up report. From then on a collector takes its events and
  // utterances as the session and the forwarding task would, so that its blocking sends never wait on the
  // test.
  StartupReport start() {
    EXPECT_TRUE(spawn_vad_thread(std::move(*inputs_)));
    inputs_.reset();
    auto report = startup_->receive_for(60s);
    EXPECT_TRUE(report) << "no start-up report";
    collector_ = std::thread([this] { collect(); });
    return report ? *report : StartupReport("no report");
  }

  void send(SpeechInput input) { EXPECT_TRUE(queue_->send(std::move(input))); }
  void audio(const Samples& samples) {
    for (const auto& batch : speech_test::batches(samples, 320)) send(speech_input::Audio{batch});
  }
  void render(Samples samples, std::uint32_t rate, std::uint16_t channels,
              std::optional<std::chrono::steady_clock::time_point> heard_at = std::nullopt) {
    EXPECT_EQ(render_->try_send(audio::RenderChunk{std::move(samples), rate, channels, heard_at}),
              util::TrySendResult::sent);
  }
  void dated_audio(Samples samples, std::chrono::steady_clock::time_point heard_at) {
    speech_input::Audio audio{std::move(samples)};
    audio.heard_at = heard_at;
    send(std::move(audio));
  }

  // Waits until the thread has ended: its event and utterance senders are gone.
  void wait_for_end() {
    if (collector_.joinable()) collector_.join();
    EXPECT_FALSE(timed_out_) << "the voice processing thread did not end";
  }

  // Ends the thread the way the intake task does when the control channel closes.
  void shut_down() {
    send(speech_input::Shutdown{});
    queue_.reset();
    wait_for_end();
  }

  ~VadThreadHarness() {
    queue_.reset();
    if (collector_.joinable()) collector_.join();
  }

  std::vector<std::string> events;
  std::vector<Utterance> utterances;
  std::shared_ptr<GenerationCounter> generation_ = std::make_shared<GenerationCounter>(0);

 private:
  std::optional<VadThreadInputs> inputs_;
  std::optional<util::Sender<audio::RenderChunk>> render_;
  std::optional<util::Sender<SpeechInput>> queue_;
  std::optional<util::Receiver<StartupReport>> startup_;
  std::optional<util::Receiver<LocalSpeechEvent>> events_;
  std::optional<util::Receiver<Utterance>> utterances_;
  std::thread collector_;
  bool timed_out_ = false;

  void collect() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto u = utterances_->try_receive()) utterances.push_back(std::move(*u));
      if (auto e = events_->receive_for(5ms)) events.push_back(event_name(*e));
      if (events_->is_closed() && utterances_->is_closed()) return;
    }
    timed_out_ = true;
  }
};

class VadThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(speech_test::onnx_runtime_ready()); }
};

TEST_F(VadThreadTest, ReportsWhyItCouldNotStart) {
  {
    VadThreadHarness h;
    auto log = std::make_shared<ScriptedCancellerLog>();
    h.inputs().make_echo_canceller =
        scripted_factory(log, ScriptedCancellerFailures{.fail_creation_from = 1});
    EXPECT_EQ(h.start(), StartupReport("echo canceller could not start: no canceller"));
    h.wait_for_end();
    EXPECT_THAT(h.events, IsEmpty());
  }
  {
    VadThreadHarness h;
    auto dir = testing::TempDir::create();
    ASSERT_TRUE(dir);
    const auto missing = *dir / "silero_vad_v4.onnx";
    h.inputs().vad_model_path = missing;
    const std::string expected = "Silero VAD failed to load: model not found: " + missing.string();
    EXPECT_EQ(h.start(), StartupReport(expected));
    h.wait_for_end();
    EXPECT_THAT(h.events, ElementsAre("Error: " + expected));
  }
}

// A broken ONNX Runtime shows in the start-up report. Each case runs in a fresh process (a threadsafe
// death test re-runs this binary), as the library is loaded once per process.
TEST_F(VadThreadTest, ReportsABrokenOnnxRuntimeLibraryWithoutCrashing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string library;
    std::string expected;
  };
  const Case cases[] = {
      {"/nonexistent/libonnxruntime.so.1",
       "Silero VAD failed to load: config error: ONNX Runtime session builder: ONNX Runtime library could "
       "not be "
       "loaded from /nonexistent/libonnxruntime.so.1: "},
      {::nuvel::testing::build_paths::kFakeOrtOld,
       "Silero VAD failed to load: config error: ONNX Runtime session builder: ONNX Runtime "
       "library .* is version 1\\.23\\.2; version 1\\.24 or newer is required"},
      {::nuvel::testing::build_paths::kFakeOrtNoEntry,
       "Silero VAD failed to load: config error: ONNX Runtime session builder: ONNX "
       "Runtime library .* does not export OrtGetApiBase"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("ORT_DYLIB_PATH", c.library.c_str(), 1);
          VadThreadHarness h;
          h.inputs().make_echo_canceller = scripted_factory(std::make_shared<ScriptedCancellerLog>());
          const StartupReport report = h.start();
          std::fprintf(stderr, "report: %s\n", report ? report->c_str() : "started");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "report: " + c.expected)
        << c.library;
  }
}

TEST_F(VadThreadTest, PushToTalkAudioReachesTheSegmenterUntouchedAndTheReferenceIsDropped) {
  VadThreadHarness h;
  auto log = std::make_shared<ScriptedCancellerLog>();
  h.inputs().make_echo_canceller = scripted_factory(log);
  ASSERT_EQ(h.start(), std::nullopt);

  h.render(Samples(960, 1000), 48000, 2);
  h.send(speech_input::PttPressed{});
  Samples held;
  for (int i = 0; i < 30; ++i) {
    const Samples batch(320, static_cast<std::int16_t>(100 + i));
    held.insert(held.end(), batch.begin(), batch.end());
    h.send(speech_input::Audio{batch});
  }
  const Samples tail(200, -5);
  held.insert(held.end(), tail.begin(), tail.end());
  h.send(speech_input::PttReleased{tail});
  // Shutdown comes after the release: the utterance is still delivered.
  h.shut_down();

  ASSERT_EQ(h.utterances.size(), 1u);
  EXPECT_EQ(h.utterances[0].samples, held);
  EXPECT_EQ(h.utterances[0].trailing_silence, 0ns);
  EXPECT_EQ(h.utterances[0].generation, 2u);  // one for the press, one for queueing
  EXPECT_THAT(h.events, ElementsAre("PttStarted"));
  EXPECT_THAT(log->take(), IsEmpty());
}

// Without dates (a sound system that gives none) the reference is taken to play as it arrives: each
// capture frame is preceded by the next reference frame waiting, or by silence when none is.
TEST_F(VadThreadTest, AnUndatedReferenceFollowsTheMicrophoneFrameByFrame) {
  VadThreadHarness h;
  auto log = std::make_shared<ScriptedCancellerLog>();
  h.inputs().make_echo_canceller = scripted_factory(log);
  h.inputs().open_mic = true;
  ASSERT_EQ(h.start(), std::nullopt);

  // Nothing playing: each capture frame is preceded by a silent render frame; 100 samples wait.
  h.send(speech_input::Audio{Samples(580, 0)});
  log->wait_for(6);
  // Two 10 ms blocks of 48 kHz stereo, each 960 interleaved samples of (1000, -3): 498 once down-mixed.
  Samples stereo;
  for (int i = 0; i < 480; ++i) stereo.insert(stereo.end(), {1000, -3});
  h.render(stereo, 48000, 2);
  h.render(stereo, 48000, 2);
  h.send(speech_input::Audio{Samples(220, 0)});  // with the 100 waiting: two frames, both matched
  h.send(speech_input::Audio{Samples(320, 0)});  // no reference left: silence again
  log->wait_for(14);
  // Half a block at 48 kHz, then a change to 44.1 kHz mono, which discards it; then 22.05 kHz mono.
  h.render(Samples(480, 1000), 48000, 2);
  h.render(Samples(441, 700), 44100, 1);
  h.render(Samples(220, -50), 22050, 1);
  h.send(speech_input::Audio{Samples(320, 0)});
  h.shut_down();

  EXPECT_THAT(log->take(), ElementsAre("silence", "capture", "silence", "capture", "silence", "capture",  //
                                       "render 498", "capture", "render 498", "capture",                  //
                                       "silence", "capture", "silence", "capture",                        //
                                       "render 700", "capture", "render -50", "capture"));
}

// With dates on both streams each capture frame gets the reference that played when it was heard,
// wherever the reference arrived in the queue: early, in bursts, with the dates' jitter, or from a
// speaker stream opened afresh after a gap.
TEST_F(VadThreadTest, ADatedReferenceIsPairedWithTheMicrophoneByTheTimeItIsHeard) {
  VadThreadHarness h;
  auto log = std::make_shared<ScriptedCancellerLog>();
  h.inputs().make_echo_canceller = scripted_factory(log);
  h.inputs().open_mic = true;
  ASSERT_EQ(h.start(), std::nullopt);
  const auto t0 = std::chrono::steady_clock::time_point(1000s);

  h.dated_audio(Samples(160, 0), t0);
  log->wait_for(2);
  // A burst: three frames' worth at once, heard 20, 30 (dated 3 ms late: jitter) and, after a gap, 60 ms
  // after the microphone's first frame.
  h.render(Samples(160, 7), 16000, 1, t0 + 20ms);
  h.render(Samples(160, 8), 16000, 1, t0 + 33ms);
  h.render(Samples(160, 9), 16000, 1, t0 + 60ms);
  // The microphone's date jitters by a millisecond too: still the frame after the first.
  h.dated_audio(Samples(640, 0), t0 + 11ms);
  h.dated_audio(Samples(320, 0), t0 + 50ms);
  h.shut_down();

  EXPECT_THAT(log->take(), ElementsAre("silence", "capture",                           // 0 ms
                                       "silence", "capture",                           // 10 ms
                                       "render 7", "capture",                          // 20 ms
                                       "render 8", "capture",                          // 30 ms
                                       "silence", "capture",                           // 40 ms
                                       "silence", "capture", "render 9", "capture"));  // 50, 60 ms
}

TEST_F(VadThreadTest, AModeChangeKeepsTheCancellerAndDropsTheOldReference) {
  VadThreadHarness h;
  auto log = std::make_shared<ScriptedCancellerLog>();
  h.inputs().make_echo_canceller = scripted_factory(log);
  h.inputs().open_mic = true;
  ASSERT_EQ(h.start(), std::nullopt);
  h.render(Samples(320, 9), 16000, 1);
  h.send(speech_input::SetMode{true});  // the same mode changes nothing
  h.send(speech_input::SetMode{false});
  h.send(speech_input::SetMode{true});
  h.send(speech_input::Audio{Samples(160, 0)});
  h.shut_down();
  // One canceller for the thread's life: what it learned of the room outlasts the mode.
  EXPECT_EQ(log->created, 1);
  EXPECT_THAT(log->take(), ElementsAre("silence", "capture"));
}

TEST_F(VadThreadTest, AnEchoCancellerFailureEndsTheThreadNamingItsStep) {
  struct Case {
    const char* name;
    ScriptedCancellerFailures failures;
    bool with_reference;
    bool change_mode;
    std::string expected;
  };
  const Case cases[] = {
      {"render",
       {.render = true},
       true,
       false,
       "Error: echo reference processing failed: scripted render failure"},
      {"silence",
       {.silence = true},
       false,
       false,
       "Error: echo silence processing failed: scripted silence failure"},
      {"capture",
       {.capture = true},
       true,
       false,
       "Error: microphone echo processing failed: scripted capture failure"},
  };
  for (const auto& c : cases) {
    VadThreadHarness h;
    h.inputs().make_echo_canceller = scripted_factory(std::make_shared<ScriptedCancellerLog>(), c.failures);
    h.inputs().open_mic = true;
    ASSERT_EQ(h.start(), std::nullopt) << c.name;
    if (c.with_reference) h.render(Samples(160, 5), 16000, 1);
    if (c.change_mode) {
      h.send(speech_input::SetMode{false});
    } else {
      h.send(speech_input::Audio{Samples(160, 0)});
    }
    // No Shutdown: the failure alone ends the thread.
    h.wait_for_end();
    EXPECT_THAT(h.events, ElementsAre(c.expected)) << c.name;
  }
}

TEST_F(VadThreadTest, AnOpenMicrophonePhraseBecomesOneUtteranceAndGatesTheMicrophone) {
  auto dir = testing::TempDir::create("nuvel-vad-thread");
  ASSERT_TRUE(dir);
  auto phrase = speech_test::spoken(*dir, "what is the weather like in paris today");
  ASSERT_TRUE(phrase) << phrase.error().message;
  const Samples spoken =
      speech_test::concat({speech_test::silence(16000), *phrase, speech_test::silence(24000)});

  VadThreadHarness h;
  h.inputs().open_mic = true;  // with the real canceller and model
  ASSERT_EQ(h.start(), std::nullopt);
  h.audio(spoken);
  // Transcribing: the same phrase again is ignored until the session reports the next phase.
  h.audio(spoken);
  h.send(speech_input::Phase{TurnPhase::ReplyPending, false});
  h.audio(spoken);
  h.shut_down();

  ASSERT_EQ(h.utterances.size(), 2u);
  EXPECT_THAT(h.events, ElementsAre("SpeechStarted", "SpeechStarted"));
  for (const auto& u : h.utterances) {
    EXPECT_EQ(u.samples.size() % kFrameSamples, 0u);
    EXPECT_GE(u.samples.size(), (15 + 12) * kFrameSamples);  // a full pre-roll and the hangover at least
    EXPECT_LE(u.samples.size(), phrase->size() + 15 * kFrameSamples + 12 * kFrameSamples);
    EXPECT_EQ(u.trailing_silence, 360ms);
  }
  EXPECT_EQ(h.utterances[0].generation, 2u);  // the onset, then queueing
  EXPECT_EQ(h.utterances[1].generation, 4u);
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
