// The open microphone in a room: the character's replies played through a simulated room into the real
// echo canceller, voice-activity model and segmenter, as the voice processing thread runs them, with the
// reference arriving as a sound server hands it over (in bursts, a stream latency ahead, a latency that
// changes from reply to reply) and dated as the server dates it. The
// character must never hear itself as the user, from the very first reply of a session on; the user
// speaking over a reply must still be heard at once.
#include <gtest/gtest.h>

#include <iostream>

#include "agent/speech/local_speech/echo_stage.hpp"
#include "agent/speech/local_speech/resample.hpp"
#include "agent/speech/local_speech/segmenter.hpp"
#include "agent/speech/local_speech/silero_vad.hpp"
#include "simulated_room.hpp"
#include "speech_test_support.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;
using test_support::RoomSetup;

constexpr std::uint32_t kReplyRate = 24000;
constexpr std::size_t kStepMic = 320;    // 20 ms at 16 kHz, one intake batch
constexpr std::size_t kStepReply = 480;  // 20 ms of the reply at 24 kHz
constexpr std::size_t kChunk = 240;      // the playback tap's 10 ms reference chunks
constexpr double kUserDbfs = -26.0;
constexpr auto kMaxDetection = 400ms;
// The speaker stream's latency for each reply in turn: each reply's stream is opened afresh, and where the
// echo stands against a count of reference frames moves by as much from reply to reply.
constexpr std::int64_t kStreamLatencyMs[] = {44, 38, 35};

// One session's timeline, in 20 ms steps: the replies the character plays and, optionally, the user's
// phrase starting at a given step.
struct Timeline {
  struct Span {
    std::size_t first_step;
    std::size_t end_step;  // one past the last step that plays
  };
  Samples played;  // 24 kHz, silence between replies
  std::vector<Span> replies;
  std::optional<std::size_t> user_step;
};

Timeline lay_out(const std::vector<Samples>& replies, std::size_t gap_steps) {
  Timeline t;
  t.played.assign(gap_steps * kStepReply, 0);
  for (const auto& reply : replies) {
    const std::size_t first = t.played.size() / kStepReply;
    t.played.insert(t.played.end(), reply.begin(), reply.end());
    t.played.resize((t.played.size() + kStepReply - 1) / kStepReply * kStepReply, 0);
    t.replies.push_back({first, t.played.size() / kStepReply});
    t.played.resize(t.played.size() + gap_steps * kStepReply, 0);
  }
  return t;
}

// The first 10 ms frame of `samples` that carries sound.
std::size_t sound_start(const Samples& samples) {
  for (std::size_t start = 0; start + 160 <= samples.size(); start += 160) {
    double e = 0.0;
    for (std::size_t i = 0; i < 160; ++i) e += static_cast<double>(samples[start + i]) * samples[start + i];
    if (e / 160.0 > 1e4) return start;
  }
  return 0;
}

struct Outcome {
  std::vector<std::size_t> onset_steps;
  std::optional<std::size_t> lag;
  double ratio = 0.0;
  double floor = 0.0;
};

class EchoRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir(*testing::TempDir::create("nuvel-room"));
    const char* texts[] = {
        "Hello! I am glad you are here. Let me tell you what I found about the weather this weekend.",
        "Sure, I can open the calendar for you. You have two meetings tomorrow morning, one at nine.",
        "That sounds like a great plan. Remember to take an umbrella, because it may rain in the evening.",
        "Here is another thing I wanted to mention: the train leaves from platform four at ten past six."};
    int n = 0;
    for (const char* text : texts) {
      auto reply = speech_test::spoken(*dir_, text, "reply" + std::to_string(n++), kReplyRate);
      ASSERT_TRUE(reply) << reply.error().message;
      replies_.push_back(std::move(*reply));
    }
    auto user =
        speech_test::spoken(*dir_, "wait, stop, please turn off the lights", "user", 16000, "en-us+m3");
    ASSERT_TRUE(user) << user.error().message;
    user_ = std::move(*user);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(speech_test::onnx_runtime_ready()); }

  // Runs the timeline through the echo stage, the voice-activity model and the segmenter, as the voice
  // processing thread does, with the session's phase messages at each reply's start and end.
  Outcome run(const Timeline& timeline, const test_support::SimulatedRoom& room, std::uint32_t seed) {
    const Samples played16 = resample_i16(timeline.played, kReplyRate, 16000);
    std::vector<double> heard = room.echo_of(played16);
    if (timeline.user_step) {
      const auto user = test_support::scaled_to(user_, kUserDbfs);
      const std::size_t at = *timeline.user_step * kStepMic;
      if (heard.size() < at + user.size()) heard.resize(at + user.size(), 0.0);
      for (std::size_t i = 0; i < user.size(); ++i) heard[at + i] += user[i];
    }
    const Samples mic = test_support::mic_signal(heard, seed);

    auto [render_tx, render_rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    auto canceller = audio::create_echo_canceller();
    EXPECT_TRUE(canceller) << canceller.error().message;
    EchoStage stage(std::move(*canceller), render_rx);
    auto vad = build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
    EXPECT_TRUE(vad) << vad.error().text();
    Segmenter segmenter = Segmenter::create(SpeechTuning{}, true);
    auto clock = SteadyClock::time_point() + 1h;
    segmenter.now = [&clock] { return clock; };
    // Named members rather than a structured binding, which clang 14 cannot capture in the lambda below.
    auto events = util::make_channel<LocalSpeechEvent>(64);
    auto& events_tx = events.first;
    auto& events_rx = events.second;
    GenerationCounter generation{0};
    Outcome outcome;

    auto phase = [&](TurnPhase p, bool audible) {
      (void)process_vad_frame(segmenter, speech_input::Phase{p, audible}, *vad, events_tx, generation);
    };
    // The speaker as a sound server plays it: each reply's stream pulls 40 ms at once as it starts and
    // then 10 ms at a time, a stream latency ahead of the time it is heard, and that latency differs from
    // reply to reply (each has a stream of its own); every chunk and every microphone batch carries the
    // time it is heard, to within a millisecond.
    struct Delivery {
      std::int64_t at_ms;
      std::size_t chunk;
      std::int64_t heard_ms;
    };
    const auto jitter = [](std::size_t n) { return static_cast<std::int64_t>((n * 7919) % 3) - 1; };
    std::vector<Delivery> deliveries;
    for (std::size_t r = 0; r < timeline.replies.size(); ++r) {
      const std::int64_t lead_ms = kStreamLatencyMs[r % std::size(kStreamLatencyMs)];
      const std::size_t first_chunk = timeline.replies[r].first_step * kStepReply / kChunk;
      const std::size_t end_chunk = timeline.replies[r].end_step * kStepReply / kChunk;
      for (std::size_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
        const auto i = static_cast<std::int64_t>(chunk - first_chunk);
        const auto heard_ms = static_cast<std::int64_t>(chunk) * 10;
        deliveries.push_back(
            {static_cast<std::int64_t>(first_chunk) * 10 - lead_ms + std::max<std::int64_t>(0, i - 3) * 10,
             chunk, heard_ms + jitter(chunk)});
      }
    }
    std::size_t next_delivery = 0;
    const auto start = SteadyClock::time_point() + 2h;
    const std::size_t steps = mic.size() / kStepMic;
    for (std::size_t step = 0; step < steps; ++step) {
      clock += 20ms;
      for (const auto& reply : timeline.replies) {
        if (step + 10 == reply.first_step) phase(TurnPhase::ReplyPending, false);
        if (step == reply.first_step) {
          phase(TurnPhase::ReplyAudio, false);
          stage.start_reply();
        }
        if (step == reply.end_step) phase(TurnPhase::Idle, true);
      }
      // The step's batch was captured over the last 20 ms; what the speaker pulled by now has arrived.
      const auto now_ms = static_cast<std::int64_t>(step + 1) * 20;
      while (next_delivery < deliveries.size() && deliveries[next_delivery].at_ms <= now_ms) {
        const auto& d = deliveries[next_delivery++];
        const auto first = timeline.played.begin() + static_cast<std::ptrdiff_t>(d.chunk * kChunk);
        (void)render_tx.try_send(audio::RenderChunk{Samples(first, first + kChunk), kReplyRate, 1,
                                                    start + std::chrono::milliseconds(d.heard_ms)});
      }
      const auto first = mic.begin() + static_cast<std::ptrdiff_t>(step * kStepMic);
      const auto mic_date =
          start + std::chrono::milliseconds(static_cast<std::int64_t>(step) * 20 + jitter(step));
      auto cleaned = stage.process(Samples(first, first + kStepMic), mic_date);
      EXPECT_TRUE(cleaned) << cleaned.error().message;
      if (!cleaned) break;
      speech_input::Audio audio{std::move(cleaned->samples), std::move(cleaned->echo)};
      if (process_vad_frame(segmenter, std::move(audio), *vad, events_tx, generation)) {
        // The utterance goes to recognition; the session then waits for the next reply.
        segmenter.phase = TurnPhase::Transcribing;
      }
      while (auto event = events_rx.try_receive()) {
        if (std::holds_alternative<local_speech_event::SpeechStarted>(*event))
          outcome.onset_steps.push_back(step);
      }
    }
    outcome.lag = stage.double_talk().lag();
    outcome.ratio = stage.double_talk().echo_ratio();
    outcome.floor = stage.double_talk().residual_floor();
    return outcome;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<Samples> replies_;
  static inline Samples user_;
};

const RoomSetup kRooms[] = {
    {20, -42}, {20, -33}, {20, -24}, {40, -42}, {40, -33}, {40, -24}, {60, -42}, {60, -33}, {60, -24},
};

TEST_F(EchoRoom, TheCharactersOwnRepliesNeverStartAnUtterance) {
  const Timeline timeline = lay_out({replies_[0], replies_[1], replies_[2]}, 75);
  std::uint32_t seed = 1;
  for (const auto& setup : kRooms) {
    const Outcome outcome = run(timeline, test_support::SimulatedRoom(setup), seed++);
    for (const std::size_t step : outcome.onset_steps) {
      std::size_t reply = 0;
      while (reply < timeline.replies.size() && step >= timeline.replies[reply].end_step + 10) ++reply;
      ADD_FAILURE() << setup.name() << ": speech onset " << (step * 20) << " ms into the session (reply "
                    << reply + 1 << ", "
                    << (static_cast<std::int64_t>(step) -
                        static_cast<std::int64_t>(
                            timeline.replies[std::min<std::size_t>(reply, 2)].first_step)) *
                           20
                    << " ms after it started)";
    }
  }
}

TEST_F(EchoRoom, TheUserSpeakingOverAReplyIsHeardAtOnce) {
  struct Case {
    const char* name;
    std::size_t reply;  // the reply of the session the user speaks over
  };
  // Every room, the quiet ones too: where the echo is faint next to the microphone's noise, what the check
  // learns of the room is shakiest, and the user's voice must not teach it that the echo is that loud.
  const Case cases[] = {
      {"over the first reply", 0}, {"over the second reply", 1}, {"over the third reply", 2}};
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    std::vector<Samples> replies(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(c.reply));
    replies.push_back(replies_[3]);
    Timeline timeline = lay_out(replies, 75);
    // A second and a half into the reply.
    const std::size_t user_step = timeline.replies.back().first_step + 75;
    timeline.user_step = user_step;
    const std::size_t speech_step = user_step + sound_start(user_) / kStepMic;
    for (const auto& setup : kRooms) {
      const Outcome outcome = run(timeline, test_support::SimulatedRoom(setup), seed++);
      std::optional<std::size_t> heard_at;
      for (const std::size_t step : outcome.onset_steps) {
        EXPECT_GE(step, speech_step) << c.name << ", " << setup.name() << ": onset before the user spoke";
        if (step >= speech_step && !heard_at) heard_at = step;
      }
      EXPECT_TRUE(heard_at) << c.name << ", " << setup.name() << ": the user was not heard";
      if (!heard_at) continue;
      const auto latency = std::chrono::milliseconds((*heard_at + 1 - speech_step) * 20);
      std::cout << c.name << ", " << setup.name() << ": heard after " << latency.count() << " ms\n";
      EXPECT_LE(latency, kMaxDetection) << c.name << ", " << setup.name();
    }
  }
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
