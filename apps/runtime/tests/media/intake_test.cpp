/*
 * Checks how the intake task merges microphone batches, microphone control and service control
 * into one processing queue, resampling to 16 kHz on the way. Each test queues its inputs, has the
 * batch or the control channel closed so that the task can end, runs it to completion and compares
 * the queued messages as short strings.
 */
#include "agent/speech/local_speech/intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "application/telemetry/telemetry.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using namespace std::chrono_literals;
using test_support::run_coroutine;
using ::testing::ElementsAre;

audio_in::MicBatch batch_of(std::size_t samples, std::int16_t value) {
  return audio_in::MicBatch(audio_in::SampleBuffer(samples, value), std::nullopt);
}

// A queued message in a few words: "audio <count>x<first sample>", "release <count>x<first sample>", ...
std::string describe(const SpeechInput& input) {
  auto samples_text = [](const std::vector<std::int16_t>& s) {
    // An empty buffer has no first sample, so it prints as 0x- and front() is not called on it.
    return std::to_string(s.size()) + "x" + (s.empty() ? std::string("-") : std::to_string(s.front()));
  };
  if (const auto* audio = std::get_if<speech_input::Audio>(&input))
    return "audio " + samples_text(audio->samples);
  if (const auto* released = std::get_if<speech_input::PttReleased>(&input))
    return "release " + samples_text(released->tail);
  if (std::holds_alternative<speech_input::PttPressed>(input)) return "press";
  if (const auto* mode = std::get_if<speech_input::SetMode>(&input))
    return std::string("mode ") + (mode->open_mic ? "open" : "ptt");
  if (std::holds_alternative<speech_input::Shutdown>(input)) return "shutdown";
  return "phase";
}

// Holds both ends of the four channels, so a test can feed the senders and later read the queue.
// run() moves out the ends the task needs, so one Intake serves a single run.
struct Intake {
  util::Sender<audio_in::MicBatch> batches;
  util::Receiver<audio_in::MicBatch> batches_in;
  util::Sender<audio_in::MicControl> mic_control;
  util::Receiver<audio_in::MicControl> mic_control_in;
  util::Sender<SpeechInput> control;
  util::Receiver<SpeechInput> control_in;
  util::Sender<SpeechInput> queue;
  util::Receiver<SpeechInput> queue_out;

  static Intake make(std::size_t queue_capacity = kProcessingQueueCapacity) {
    auto [b, bi] = util::make_channel<audio_in::MicBatch>(audio_in::kMicBatchChannelCapacity);
    auto [m, mi] = util::make_channel<audio_in::MicControl>(util::kUnboundedCapacity);
    auto [c, ci] = util::make_channel<SpeechInput>(util::kUnboundedCapacity);
    auto [q, qo] = util::make_channel<SpeechInput>(queue_capacity);
    return {std::move(b), std::move(bi), std::move(m), std::move(mi),
            std::move(c), std::move(ci), std::move(q), std::move(qo)};
  }

  // Runs the task to its end on the inputs queued so far and returns what it queued.
  std::vector<std::string> run(std::uint32_t mic_rate) {
    EXPECT_TRUE(run_coroutine(resample_forward_task(std::move(batches_in), std::move(mic_control_in),
                                                    std::move(control_in), std::move(queue), mic_rate)));
    std::vector<std::string> out;
    while (auto message = queue_out.try_receive()) out.push_back(describe(*message));
    return out;
  }
};

TEST(Intake, ControlComesFirstAndAReleaseFollowsTheBatchesItCounts) {
  Intake intake = Intake::make();
  for (std::int16_t value : {100, 200, 300}) ASSERT_TRUE(intake.batches.send(batch_of(960, value)));
  ASSERT_TRUE(intake.mic_control.send(audio_in::mic_control::Pressed{}));
  // The 2 is the number of batches that belong before this release. Its tail of 96 samples at 48
  // kHz becomes 32 at 16 kHz.
  ASSERT_TRUE(intake.mic_control.send(audio_in::mic_control::Released{std::vector<std::int16_t>(96, 7), 2}));
  ASSERT_TRUE(intake.control.send(speech_input::SetMode{true}));
  { auto gone = std::move(intake.batches); }  // the task ends at the closed batch channel

  // 48 kHz batches of 960 become 320 samples at 16 kHz; the release takes exactly its two batches first.
  EXPECT_THAT(intake.run(48000), ElementsAre("mode open", "press", "audio 320x100", "audio 320x200",
                                             "release 32x7", "audio 320x300"));
}

TEST(Intake, AReleaseCountsOnlyTheBatchesNotYetForwarded) {
  Intake intake = Intake::make();
  ASSERT_TRUE(intake.batches.send(batch_of(320, 1)));
  // The release comes once its one batch was forwarded, so it waits for no other; the next batch follows it.
  std::vector<std::string> out;
  // run() blocks the main thread, so a helper acts midway: it receives the first forwarded audio,
  // which proves the batch went through, then sends the release and another batch. Moving the
  // sender out at the end closes the channel and lets the task finish.
  std::thread late([&] {
    if (auto forwarded = intake.queue_out.receive()) out.push_back(describe(*forwarded));
    EXPECT_TRUE(intake.mic_control.send(audio_in::mic_control::Released{{}, 1}));
    EXPECT_TRUE(intake.batches.send(batch_of(320, 2)));
    auto gone = std::move(intake.batches);
  });
  const auto rest = intake.run(16000);
  // The helper fills `out` without a lock, so it must be joined before `out` is touched here.
  late.join();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_THAT(out, ElementsAre("audio 320x1", "release 0x-", "audio 320x2"));
}

TEST(Intake, AClosedControlChannelSendsShutdown) {
  Intake intake = Intake::make();
  // This batch is already waiting, yet it is not forwarded: the closed control channel is handled
  // first. The batch sender stays open, so it is the control channel that ends the task.
  ASSERT_TRUE(intake.batches.send(batch_of(320, 5)));
  { auto gone = std::move(intake.control); }
  EXPECT_THAT(intake.run(16000), ElementsAre("shutdown"));
}

TEST(Intake, AudioFindingTheQueueFullIsDroppedAndCounted) {
  // Nothing reads the queue while the task runs, so with room for two messages, batches 3 and 4
  // find it full.
  Intake intake = Intake::make(2);
  for (std::int16_t value : {1, 2, 3, 4}) ASSERT_TRUE(intake.batches.send(batch_of(320, value)));
  { auto gone = std::move(intake.batches); }
  // The counter is shared by the whole process, so the test compares the difference and not the
  // total.
  const auto before =
      telemetry::LocalTelemetry::global().counter(telemetry::Counter::local_transcript_queue_drops);
  EXPECT_THAT(intake.run(16000), ElementsAre("audio 320x1", "audio 320x2"));
  EXPECT_EQ(telemetry::LocalTelemetry::global().counter(telemetry::Counter::local_transcript_queue_drops),
            before + 2);
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
