#include "agent/speech/local_speech/segmenter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "application/telemetry/telemetry.hpp"
#include "doubles/agent/speech/local_speech/scripted_voice_activity.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Samples = std::vector<std::int16_t>;
using telemetry::Counter;

constexpr std::int16_t kSpeechLevel = 1000;
constexpr std::int16_t kFailingFirstSample = -1;

// A frame whose samples are all `value`, except the first when given.
Samples frame(std::int16_t value, std::optional<std::int16_t> first = std::nullopt) {
  Samples f(kFrameSamples, value);
  if (first) f[0] = *first;
  return f;
}
Samples speech_frame(std::int16_t tag = kSpeechLevel) { return frame(tag); }
Samples silent_frame() { return frame(0); }

struct Harness {
  explicit Harness(SpeechTuning tuning = {}, bool open_mic = true)
      : segmenter(Segmenter::create(tuning, open_mic)), channel(util::make_channel<LocalSpeechEvent>(64)) {
    segmenter.now = [this] { return clock; };
    logging::install_logger(sink, logging::LogLevel::info);
  }
  ~Harness() { logging::install_logger(nullptr, logging::LogLevel::off); }

  std::optional<FinishedUtterance> send(SpeechInput input) {
    return process_vad_frame(segmenter, std::move(input), vad, channel.first, generation);
  }
  std::optional<FinishedUtterance> audio(Samples samples) {
    return send(speech_input::Audio{std::move(samples)});
  }

  // Feeds the frames one message each; the utterances that come back, in order.
  std::vector<FinishedUtterance> frames(const std::vector<Samples>& frames) {
    std::vector<FinishedUtterance> out;
    for (const auto& f : frames) {
      if (auto u = audio(f)) out.push_back(std::move(*u));
    }
    return out;
  }

  // Feeds one frame with the echo stage's `mark` on every sample, keeping the utterance it closes.
  void feed(const Samples& f, std::uint8_t mark) {
    if (auto u = send(speech_input::Audio{f, std::vector<std::uint8_t>(kFrameSamples, mark)}))
      closed.push_back(std::move(*u));
  }

  std::vector<std::string> events() {
    std::vector<std::string> names;
    while (auto e = channel.second.try_receive()) {
      std::visit(
          [&](const auto& event) {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, local_speech_event::PttStarted>)
              names.push_back("PttStarted");
            else if constexpr (std::is_same_v<T, local_speech_event::SpeechStarted>)
              names.push_back("SpeechStarted");
            else
              names.push_back("other");
          },
          *e);
    }
    return names;
  }

  Segmenter segmenter;
  ScriptedVoiceActivity vad;
  std::pair<util::Sender<LocalSpeechEvent>, util::Receiver<LocalSpeechEvent>> channel;
  GenerationCounter generation{0};
  SteadyClock::time_point clock = SteadyClock::time_point() + 1h;
  std::shared_ptr<nuvel::testing::LogCapture> sink = std::make_shared<nuvel::testing::LogCapture>();
  std::vector<FinishedUtterance> closed;  // by feed
};

std::vector<Samples> repeat(const Samples& f, int count) {
  return std::vector<Samples>(static_cast<std::size_t>(count), f);
}

std::vector<Samples> join(std::initializer_list<std::vector<Samples>> parts) {
  std::vector<Samples> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Samples flatten(const std::vector<Samples>& frames) {
  Samples all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

std::uint64_t counter(Counter c) { return telemetry::LocalTelemetry::global().counter(c); }

TEST(OpenMicSegmentation, AnOnsetOpensAnUtteranceWithItsPrerollAndTheHangoverClosesIt) {
  Harness h;
  const auto starts = counter(Counter::vad_speech_starts);
  // Twenty silent frames, each told apart by its value, then ten speech frames and twelve silent ones.
  std::vector<Samples> input;
  for (int i = 0; i < 20; ++i) input.push_back(frame(static_cast<std::int16_t>(-100 - i)));
  for (int i = 0; i < 10; ++i) input.push_back(speech_frame(static_cast<std::int16_t>(1000 + i)));
  for (int i = 0; i < 12; ++i) input.push_back(frame(static_cast<std::int16_t>(-200 - i)));

  const auto utterances = h.frames(input);
  ASSERT_EQ(utterances.size(), 1u);
  // The onset is the second speech frame (index 21); the pre-roll is it and the 14 frames before it.
  const std::vector<Samples> expected(input.begin() + 7, input.end());
  EXPECT_EQ(utterances[0].samples, flatten(expected));
  EXPECT_EQ(utterances[0].trailing_silence, 360ms);
  EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
  EXPECT_EQ(h.generation.load(), 1u);
  EXPECT_EQ(counter(Counter::vad_speech_starts), starts + 1);
  EXPECT_FALSE(h.segmenter.in_speech);
  EXPECT_TRUE(h.segmenter.utterance.empty());
}

// How many speech frames an onset takes by what the echo stage said of them: one more while the
// character's voice plays, unless the stage confirmed them as the user's, and one less where it confirmed
// them on the user's level; never on the character's echo. The model's weaker belief is speech only where
// the stage confirmed the user on their level.
TEST(OpenMicSegmentation, AnOnsetOverTheCharactersVoiceTakesLongerUnlessTheUserWasConfirmed) {
  struct Case {
    const char* name;
    std::uint8_t mark;
    bool faint;  // the model's belief in speech weak
    int frames;  // 0: no onset within ten frames
  };
  const Case cases[] = {
      {"nothing playing", 0, false, 2},
      {"over the far end", kFarEndMark, false, 3},
      {"confirmed as the user on their level", kUserMark, false, 1},
      {"confirmed as the user by one test of the residual", kUserByResidualMark, false, 2},
      {"the character's echo", kEchoMark, false, 0},
      {"faint, confirmed as the user on their level", kUserMark, true, 1},
      {"faint, confirmed as the user by one test of the residual", kUserByResidualMark, true, 0},
      {"faint, over the far end", kFarEndMark, true, 0},
      {"faint, nothing playing", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    int onset_at = 0;
    const Samples heard = c.faint ? frame(kSpeechLevel, -2) : speech_frame();
    for (int i = 1; i <= 10 && onset_at == 0; ++i) {
      (void)h.send(speech_input::Audio{heard, std::vector<std::uint8_t>(kFrameSamples, c.mark)});
      const auto events = h.events();
      if (std::find(events.begin(), events.end(), "SpeechStarted") != events.end()) onset_at = i;
    }
    EXPECT_EQ(onset_at, c.frames);
  }
}

// An utterance opened while the character spoke is the echo's own, and dropped, unless some of its speech
// came with nothing playing or was confirmed as the user's: a user who cut the reply short goes on speaking
// over a tail the echo stage still predicts, and keeps the turn.
TEST(OpenMicSegmentation, AnUtteranceTheEchoOpenedIsDroppedButNotTheUsersOverTheTail) {
  struct Case {
    const char* name;
    std::uint8_t opening;  // the marks of the speech that opens the utterance
    std::uint8_t rest;     // ... and of the rest of it
    bool kept;
  };
  const Case cases[] = {
      {"heard only while the far end played", kFarEndMark, kFarEndMark, false},
      {"going on once nothing plays", kFarEndMark, 0, true},
      {"confirmed as the user over the tail", kUserMark, kUserMark, true},
      {"confirmed as the user only after the onset", kFarEndMark, kUserMark, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto marks = [](std::uint8_t mark) { return std::vector<std::uint8_t>(kFrameSamples, mark); };
    std::optional<FinishedUtterance> closed;
    for (int i = 0; i < 4; ++i) closed = h.send(speech_input::Audio{speech_frame(), marks(c.opening)});
    EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
    for (int i = 0; i < 20; ++i) closed = h.send(speech_input::Audio{speech_frame(), marks(c.rest)});
    for (int i = 0; i < 12 && !closed; ++i)
      closed = h.send(speech_input::Audio{silent_frame(), marks(c.rest)});
    EXPECT_EQ(closed.has_value(), c.kept);
    EXPECT_FALSE(h.segmenter.in_speech);
  }
}

// A user who cut the reply short and goes on under its dying echo: the canceller takes the user's next
// syllables down with the echo, and the model hears silence there. That silence is no pause of the user's
// for up to 360 ms of the echo; a pause as long in the quiet, or an echo that outlasts the hold, still ends
// the utterance.
TEST(OpenMicSegmentation, AUserGoingOnUnderTheCutReplysEchoIsOneUtterance) {
  struct Case {
    const char* name;
    std::uint8_t pause_mark;  // what the echo stage said of the silent frames between the words
    int pause_frames;
    std::size_t utterances;
  };
  const Case cases[] = {
      {"a pause under the echo", kEchoMark, 12, 1},
      {"a pause in the quiet", 0, 12, 2},
      {"a pause the far end played through", kFarEndMark, 12, 2},
      {"an echo longer than the hold, then a pause", kEchoMark, 24, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The user over the reply, confirmed, which cuts it; the echo dies away; the user goes on with nothing
    // playing, and stops.
    for (int i = 0; i < 6; ++i) h.feed(speech_frame(static_cast<std::int16_t>(1000 + i)), kUserMark);
    for (int i = 0; i < c.pause_frames; ++i) h.feed(silent_frame(), c.pause_mark);
    for (int i = 0; i < 6; ++i) h.feed(speech_frame(static_cast<std::int16_t>(2000 + i)), 0);
    for (int i = 0; i < 12; ++i) h.feed(silent_frame(), 0);
    ASSERT_EQ(h.closed.size(), c.utterances);
    const Samples later_words = speech_frame(2000);
    const Samples& first = h.closed.front().samples;
    const bool holds_later_words =
        std::search(first.begin(), first.end(), later_words.begin(), later_words.end()) != first.end();
    EXPECT_EQ(holds_later_words, c.utterances == 1);
    // Its trailing silence is the user's own, not the echo's.
    EXPECT_EQ(h.closed.back().trailing_silence, 360ms);
  }
}

// A soft user's first word over the reply, confirmed on their level but only faintly believed by the model,
// opens an utterance that waits longer for the model before it closes: after a comma the model's belief in
// their next words rises slowly. Once the model has heard speech by its own threshold, the usual hangover
// closes it.
TEST(OpenMicSegmentation, AnUtteranceTheModelHasNotYetHeardWaitsLongerBeforeItCloses) {
  struct Case {
    const char* name;
    bool faint;    // the first word believed only faintly
    int pause;     // silent frames after it
    bool goes_on;  // the user's next words follow the pause
    std::size_t utterances;
    std::chrono::milliseconds first_trailing;  // of the first utterance closed
  };
  const Case cases[] = {
      {"faint, the next words after a long comma", true, 25, true, 1, 360ms},
      {"faint, then nothing more", true, 40, false, 1, 780ms},
      {"believed, the next words after the same pause", false, 25, true, 2, 360ms},
      {"believed, then nothing more", false, 40, false, 1, 360ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (int i = 0; i < 4; ++i) h.feed(c.faint ? frame(kSpeechLevel, -2) : speech_frame(), kUserMark);
    EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
    // The reply was cut: the rest comes with nothing playing.
    for (int i = 0; i < c.pause; ++i) h.feed(silent_frame(), 0);
    if (c.goes_on) {
      for (int i = 0; i < 6; ++i) h.feed(speech_frame(static_cast<std::int16_t>(2000 + i)), 0);
      for (int i = 0; i < 12; ++i) h.feed(silent_frame(), 0);
    }
    ASSERT_EQ(h.closed.size(), c.utterances);
    EXPECT_EQ(h.closed.front().trailing_silence, c.first_trailing);
    if (c.goes_on && c.utterances == 1) {
      const Samples later_words = speech_frame(2000);
      const Samples& first = h.closed.front().samples;
      EXPECT_NE(std::search(first.begin(), first.end(), later_words.begin(), later_words.end()), first.end());
      EXPECT_EQ(h.closed.back().trailing_silence, 360ms);
    }
  }
}

// A user whose first words the echo stage took for the character's echo, and confirmed only 600 ms later:
// the utterance still starts with those words (two frames before them), beyond the usual pre-roll.
TEST(OpenMicSegmentation, AnOnsetConfirmedLateKeepsTheFirstWords) {
  Harness h;
  std::vector<Samples> input;
  for (int i = 0; i < 20; ++i) input.push_back(frame(static_cast<std::int16_t>(-100 - i)));
  const auto marks = [](std::uint8_t mark) { return std::vector<std::uint8_t>(kFrameSamples, mark); };
  for (const auto& f : input) (void)h.send(speech_input::Audio{f, marks(kFarEndMark)});
  std::vector<Samples> speech;
  for (int i = 0; i < 20; ++i) speech.push_back(speech_frame(static_cast<std::int16_t>(1000 + i)));
  for (const auto& f : speech) (void)h.send(speech_input::Audio{f, marks(kEchoMark)});
  EXPECT_TRUE(h.events().empty());
  for (int i = 0; i < 4; ++i) {
    speech.push_back(speech_frame(static_cast<std::int16_t>(2000 + i)));
    (void)h.send(speech_input::Audio{speech.back(), marks(kUserMark)});
  }
  EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
  // The speaker falls silent and the user goes on.
  for (int i = 0; i < 3; ++i) {
    speech.push_back(speech_frame(static_cast<std::int16_t>(3000 + i)));
    (void)h.audio(speech.back());
  }
  std::optional<FinishedUtterance> closed;
  for (int i = 0; i < 12 && !closed; ++i) closed = h.audio(silent_frame());
  ASSERT_TRUE(closed);
  Samples expected = flatten({input.end() - 2, input.end()});
  const Samples words = flatten(speech);
  expected.insert(expected.end(), words.begin(), words.end());
  ASSERT_GE(closed->samples.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), closed->samples.begin()));
}

TEST(OpenMicSegmentation, WithoutPrerollTheUtteranceStartsAfterTheOnset) {
  SpeechTuning tuning;
  tuning.preroll_frames = 0;
  tuning.hangover_frames = 2;
  tuning.min_samples = kFrameSamples;
  Harness h(tuning);
  const auto input =
      join({repeat(silent_frame(), 3),
            {speech_frame(kSpeechLevel + 1), speech_frame(kSpeechLevel + 2), speech_frame(kSpeechLevel + 3)},
            repeat(silent_frame(), 2)});
  const auto utterances = h.frames(input);
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0].samples, flatten({speech_frame(kSpeechLevel + 3), silent_frame(), silent_frame()}));
}

TEST(OpenMicSegmentation, ASingleSpeechFrameIsAFalseStart) {
  Harness h;
  const auto false_starts = counter(Counter::vad_false_starts);
  const auto starts = counter(Counter::vad_speech_starts);
  EXPECT_TRUE(h.frames({speech_frame(), silent_frame(), silent_frame()}).empty());
  EXPECT_EQ(counter(Counter::vad_false_starts), false_starts + 1);
  EXPECT_EQ(counter(Counter::vad_speech_starts), starts);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.generation.load(), 0u);
}

TEST(OpenMicSegmentation, SpeechThatNeverPausesIsClosedAtTheMaximumLength) {
  SpeechTuning tuning;
  tuning.max_samples = 10 * kFrameSamples;
  Harness h(tuning);
  // One message of 12 frames: the utterance closes inside it and the rest of the message is dropped.
  const auto utterances = h.frames({flatten(repeat(speech_frame(), 12))});
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0].samples.size(), tuning.max_samples);
  EXPECT_EQ(utterances[0].trailing_silence, 0ns);
  EXPECT_TRUE(h.segmenter.frame_buffer.empty());
}

TEST(OpenMicSegmentation, FramesAreCutAcrossMessages) {
  Harness h;
  constexpr std::int16_t kQuietNoise = -50;  // above the floor, and no speech to the scripted model
  h.audio(Samples(479, kQuietNoise));
  EXPECT_EQ(h.vad.frames_seen, 0);
  h.audio(Samples(1, kQuietNoise));
  EXPECT_EQ(h.vad.frames_seen, 1);
  h.audio(Samples(1000, kQuietNoise));
  EXPECT_EQ(h.vad.frames_seen, 3);
  EXPECT_EQ(h.segmenter.frame_buffer.size(), 40u);
}

TEST(OpenMicSegmentation, AFailedFrameIsLoggedAndCountsAsSilence) {
  SpeechTuning tuning;
  tuning.hangover_frames = 1;
  Harness h(tuning);
  h.sink->take_level_lines();
  const auto utterances =
      h.frames(join({repeat(speech_frame(), 10), {frame(kSpeechLevel, kFailingFirstSample)}}));
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_THAT(h.sink->take_level_lines(),
              ElementsAre("WARN Silero VAD frame failed: inference error: scripted failure"));
}

// At rest the model is asked only about frames that could hold a voice: a frame under the floor is silence
// as it stands, and the model starts afresh (reset once) when sound comes back. Inside an utterance every
// frame is asked, so that its pauses and its end are the model's to judge.
TEST(OpenMicSegmentation, FramesUnderTheFloorAreSilenceWithoutTheModelOutsideAnUtterance) {
  Harness h;
  struct Step {
    const char* name;
    std::int16_t level;
    int seen_after;  // frames the model was asked about so far
  };
  // (10/32768)^2 is about 9e-8, under the floor; (11/32768)^2 about 1.1e-7, over it.
  const Step steps[] = {
      {"digital silence", 0, 0},
      {"just under the floor", -10, 0},
      {"just over it", -11, 4},
      {"under it again", 0, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(h.frames(repeat(frame(step.level), 4)).empty());
    EXPECT_EQ(h.vad.frames_seen, step.seen_after);
  }
  EXPECT_EQ(h.vad.rests, 2) << "the model rests once each time the frames fall under the floor";

  // Inside an utterance every frame is asked, silent ones too, up to the hangover that closes it.
  const int seen = h.vad.frames_seen;
  const auto utterances = h.frames(join({repeat(speech_frame(), 10), repeat(silent_frame(), 12)}));
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(h.vad.frames_seen, seen + 22);
}

// The model may go on hearing speech in a room's noise after the voice stopped: inside an utterance a frame
// back at the room's floor is silence whatever the model says, once the utterance held a voice well over
// that floor. The floor is learned only from what the room sounds like with nothing playing; in a silent
// room, and for a voice barely over the noise, the model alone ends the utterance.
TEST(OpenMicSegmentation, AVoiceThatDropsToTheRoomsNoiseFloorEndsTheUtterance) {
  struct Case {
    const char* name;
    std::int16_t room;       // the level of the frames before the voice (negative: the model hears none)
    std::uint8_t room_mark;  // what the echo stage said of them
    std::int16_t voice;      // the user's level
    std::int16_t after;      // after the voice: the room, which the model still hears as speech
    int closed_after;        // frames of it until the close; 0: not within 24
  };
  // 300/32768 is about -41 dBFS, 3000 -21 dBFS, 1000 -30 dBFS, 400 -38 dBFS.
  const Case cases[] = {
      {"a noisy room", -300, 0, 3000, 300, 12},
      {"noise just under the margin", -300, 0, 3000, 560, 12},
      {"noise over the margin", -300, 0, 3000, 640, 0},
      {"a voice barely over the noise", -300, 0, 1000, 300, 0},
      {"a silent room", 0, 0, 3000, 3, 0},
      {"the noise heard only while the far end played", -300, kFarEndMark, 3000, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (int i = 0; i < 60; ++i)
      (void)h.send(speech_input::Audio{frame(c.room), std::vector<std::uint8_t>(kFrameSamples, c.room_mark)});
    EXPECT_TRUE(h.frames(repeat(speech_frame(c.voice), 10)).empty());
    ASSERT_TRUE(h.segmenter.in_speech);
    int closed_after = 0;
    for (int i = 1; i <= 24 && closed_after == 0; ++i) {
      if (auto u = h.audio(frame(c.after))) {
        closed_after = i;
        EXPECT_EQ(u->trailing_silence, 360ms);
      }
    }
    EXPECT_EQ(closed_after, c.closed_after);
  }
}

// A soft user over the reply in a noisy room, whom the canceller takes down to the room's floor while the
// echo stage confirms them: their words are neither the silence that ends the utterance nor the echo's.
TEST(OpenMicSegmentation, AUserConfirmedAtTheRoomsNoiseFloorIsTheirsNotSilence) {
  struct Case {
    const char* name;
    std::uint8_t words_mark;  // what the echo stage said of the words at the floor
    bool kept;
  };
  const Case cases[] = {
      {"confirmed on their level", kUserMark, true},
      {"confirmed by the residual", kUserByResidualMark, true},
      {"not confirmed", kFarEndMark, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The room's noise (about -41 dBFS) with nothing playing, then the user's first syllable over the
    // reply, clearly over it; the reply is cut.
    for (int i = 0; i < 60; ++i) h.feed(frame(-300), 0);
    for (int i = 0; i < 2; ++i) h.feed(speech_frame(3000), kUserByResidualMark);
    ASSERT_TRUE(h.segmenter.in_speech);
    // Ten more frames of words at the floor, the model hearing them; then the dying echo, and the room.
    for (int i = 0; i < 10; ++i) h.feed(speech_frame(300), c.words_mark);
    for (int i = 0; i < 12; ++i) h.feed(silent_frame(), kEchoMark);
    for (int i = 0; i < 30 && h.closed.empty(); ++i) h.feed(frame(-300), 0);
    EXPECT_EQ(h.closed.size(), c.kept ? 1u : 0u);
    EXPECT_FALSE(h.segmenter.in_speech);
    if (c.kept) EXPECT_EQ(h.closed.front().trailing_silence, 360ms);
  }
}

// A noise switched on (a fan, an open window) that the model takes for speech now and then: once the floor
// has followed it, which takes a second of it heard while nothing played (inside an utterance, outside
// one, or while the microphone is ignored), it opens nothing, and a voice over it still does. Before that,
// and in a silent room, the model alone opens an utterance.
TEST(OpenMicSegmentation, TheModelsSpeechInTheRoomsNoiseOpensNothing) {
  struct Case {
    const char* name;
    std::int16_t noise;  // 300/32768 is about -41 dBFS; 0 is digital silence
    int noise_frames;
    bool while_transcribing;
    std::uint8_t mark;  // what the echo stage said of the speech at the noise's level
    bool opens;         // the model's speech at the noise's level
  };
  const Case cases[] = {
      {"a second of noise", 300, 40, false, 0, false},
      {"a second of noise while an utterance is transcribed", 300, 40, true, 0, false},
      {"the noise just switched on", 300, 10, false, 0, true},
      {"a silent room", 0, 40, false, 0, true},
      {"a user over the reply the canceller took down to the noise", 300, 40, false, kUserMark, true},
      {"... confirmed by the residual alone", 300, 40, false, kUserByResidualMark, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A quiet room first (-70 dBFS).
    for (const auto& f : repeat(frame(-10), 40)) (void)h.audio(f);
    if (c.while_transcribing) h.segmenter.phase = TurnPhase::Transcribing;
    // The noise, which the model does not take for speech; a frame of it is heard in two messages, as the
    // intake hands the microphone over.
    for (int i = 0; i < c.noise_frames; ++i) {
      const Samples f = frame(static_cast<std::int16_t>(-c.noise));
      (void)h.audio(Samples(f.begin(), f.begin() + kFrameSamples / 2));
      (void)h.audio(Samples(f.begin() + kFrameSamples / 2, f.end()));
    }
    if (c.while_transcribing) h.send(speech_input::Phase{TurnPhase::ReplyPending, false});
    (void)h.events();
    // Now the model hears speech at the noise's level.
    for (int i = 0; i < 3; ++i) h.feed(frame(300), c.mark);
    const auto events = h.events();
    EXPECT_EQ(std::find(events.begin(), events.end(), "SpeechStarted") != events.end(), c.opens);
    if (c.opens) continue;
    // A voice 20 dB over the noise.
    (void)h.frames(repeat(speech_frame(3000), 2));
    EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
  }
}

TEST(OpenMicSegmentation, AQueuedUtteranceGatesTheMicrophoneUntilTheNextPhase) {
  Harness h;
  h.segmenter.phase = TurnPhase::Transcribing;  // as the thread sets it after queueing
  const int resets = h.vad.resets;
  EXPECT_TRUE(h.frames(repeat(speech_frame(), 5)).empty());
  EXPECT_EQ(h.vad.frames_seen, 0);
  EXPECT_EQ(h.vad.resets, resets + 5);
  h.send(speech_input::Phase{TurnPhase::ReplyPending, false});
  h.frames(repeat(speech_frame(), 2));
  EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
}

TEST(OpenMicSegmentation, SpeechInsideTheSpeakerTailIsTreatedAsEcho) {
  Harness h;
  const auto heard_at = h.clock;
  h.send(speech_input::Phase{TurnPhase::Idle, true});
  ASSERT_TRUE(h.segmenter.echo_deadline);
  EXPECT_EQ(*h.segmenter.echo_deadline, heard_at + 150ms);

  h.clock = heard_at + 149ms;
  EXPECT_TRUE(h.frames(repeat(speech_frame(), 4)).empty());
  EXPECT_EQ(h.vad.frames_seen, 0);
  EXPECT_TRUE(h.events().empty());

  h.clock = heard_at + 150ms;
  h.frames(repeat(speech_frame(), 2));
  EXPECT_THAT(h.events(), ElementsAre("SpeechStarted"));
  // Time alone never clears the deadline.
  EXPECT_TRUE(h.segmenter.echo_deadline);
}

TEST(OpenMicSegmentation, PhaseMessagesSetAndClearTheEchoDeadline) {
  Harness h;
  h.send(speech_input::Phase{TurnPhase::Idle, true});
  EXPECT_TRUE(h.segmenter.echo_deadline);
  h.send(speech_input::Phase{TurnPhase::ReplyPending, false});
  EXPECT_FALSE(h.segmenter.echo_deadline);
  h.send(speech_input::Phase{TurnPhase::Idle, true});
  h.send(speech_input::Phase{TurnPhase::Idle, false});
  EXPECT_FALSE(h.segmenter.echo_deadline);

  // A tail that passes the clock's end leaves no deadline.
  h.clock = SteadyClock::time_point::max() - 1ms;
  h.send(speech_input::Phase{TurnPhase::Idle, true});
  EXPECT_FALSE(h.segmenter.echo_deadline);

  // While an utterance is being collected the reply's end sets no tail.
  h.clock = SteadyClock::time_point() + 1h;
  h.frames(repeat(speech_frame(), 2));
  h.send(speech_input::Phase{TurnPhase::Idle, true});
  EXPECT_FALSE(h.segmenter.echo_deadline);
}

TEST(OpenMicSegmentation, ReplyAudioResetsOnlyOutsideAnUtterance) {
  Harness h;
  h.frames(repeat(speech_frame(), 2));
  ASSERT_TRUE(h.segmenter.in_speech);
  const auto generation = h.generation.load();
  h.send(speech_input::Phase{TurnPhase::ReplyAudio, false});
  EXPECT_TRUE(h.segmenter.in_speech);
  EXPECT_EQ(h.generation.load(), generation);
  EXPECT_EQ(h.segmenter.utterance.size(), 2 * kFrameSamples);

  Harness idle;
  idle.frames({speech_frame()});
  idle.send(speech_input::Phase{TurnPhase::ReplyAudio, false});
  EXPECT_EQ(idle.generation.load(), 1u);
  EXPECT_EQ(idle.segmenter.onset_count, 0u);
  EXPECT_TRUE(idle.segmenter.preroll.empty());
}

TEST(Segmentation, SetModeChangesOnlyWhenTheModeDiffers) {
  Harness h;
  h.frames({speech_frame()});
  h.send(speech_input::SetMode{true});
  EXPECT_EQ(h.generation.load(), 0u);
  EXPECT_EQ(h.segmenter.onset_count, 1u);

  h.send(speech_input::Phase{TurnPhase::Idle, true});
  h.send(speech_input::SetMode{false});
  EXPECT_EQ(h.generation.load(), 1u);
  EXPECT_FALSE(h.segmenter.open_mic);
  EXPECT_EQ(h.segmenter.onset_count, 0u);
  EXPECT_FALSE(h.segmenter.echo_deadline);
  EXPECT_EQ(h.segmenter.phase, TurnPhase::Idle);
}

TEST(PushToTalk, PressAndReleaseMakeOneUtteranceOfEverythingHeld) {
  Harness h({}, false);
  h.sink->take_level_lines();
  h.send(speech_input::PttPressed{});
  EXPECT_THAT(h.events(), ElementsAre("PttStarted"));
  EXPECT_EQ(h.generation.load(), 1u);
  Samples held;
  for (int i = 0; i < 40; ++i) {
    Samples batch(320, static_cast<std::int16_t>(i));
    held.insert(held.end(), batch.begin(), batch.end());
    EXPECT_FALSE(h.audio(batch));
  }
  EXPECT_EQ(h.vad.frames_seen, 0);  // push-to-talk does not ask the model
  const Samples tail = {-32768, 5, 6};
  auto utterance = h.send(speech_input::PttReleased{tail});
  ASSERT_TRUE(utterance);
  held.insert(held.end(), tail.begin(), tail.end());
  EXPECT_EQ(utterance->samples, held);
  EXPECT_EQ(utterance->trailing_silence, 0ns);
  EXPECT_THAT(h.sink->take_level_lines(),
              ElementsAre("INFO local_speech event=ptt_released duration_ms=800 peak=32768 outcome=queued"));
  EXPECT_FALSE(h.segmenter.ptt_active);

  // Audio between holds, and a release without a press, are dropped.
  EXPECT_FALSE(h.audio(Samples(320, 9)));
  EXPECT_FALSE(h.send(speech_input::PttReleased{Samples(6000, 9)}));
}

// The gate adds its pre-roll and release tail to every recording, so the minimum length is measured on
// what is left: a tap shorter than the minimum is dropped however long its padding makes it.
TEST(PushToTalk, TheMinimumLengthAppliesToTheTimeTheKeyWasHeld) {
  struct Case {
    const char* name;
    std::uint64_t held;
    bool queued;
  };
  const Case cases[] = {
      {"a tap of 200 ms", 3'200, false},
      {"a tap one sample short of 250 ms", 3'999, false},
      {"a hold of 250 ms", 4'000, true},
  };
  for (const auto& c : cases) {
    Harness h({}, false);
    h.send(speech_input::PttPressed{});
    const std::uint64_t recording = kPttGatePrerollSamples + c.held + kPttGateTailSamples;
    h.audio(Samples(recording - 100, 7));
    auto utterance = h.send(speech_input::PttReleased{Samples(100, 7)});
    EXPECT_EQ(utterance.has_value(), c.queued) << c.name;
    if (utterance) {
      EXPECT_EQ(utterance->samples.size(), recording) << c.name;
    }
    EXPECT_THAT(h.sink->take_level_lines(),
                ElementsAre(std::string("INFO local_speech event=ptt_released duration_ms=") +
                            std::to_string(recording * 1000 / 16000) +
                            " peak=7 outcome=" + (c.queued ? "queued" : "too_short")))
        << c.name;
  }
}

TEST(PushToTalk, AHoldIsCappedLikeAnOpenMicrophoneUtterance) {
  SpeechTuning tuning;
  tuning.max_samples = 16'000;
  Harness h(tuning, false);
  h.send(speech_input::PttPressed{});
  std::vector<FinishedUtterance> utterances;
  for (int i = 0; i < 60; ++i) {
    if (auto u = h.audio(Samples(320, 3))) utterances.push_back(std::move(*u));
  }
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0].samples.size(), tuning.max_samples);
  EXPECT_TRUE(h.segmenter.utterance.empty());
  // The rest of the hold and its release add nothing.
  EXPECT_FALSE(h.send(speech_input::PttReleased{Samples(320, 3)}));
}

TEST(PushToTalk, APressDuringATranscriptionMakesItStale) {
  Harness h({}, false);
  h.segmenter.phase = TurnPhase::Transcribing;
  h.generation = 5;
  h.send(speech_input::PttPressed{});
  EXPECT_EQ(h.generation.load(), 6u);
  EXPECT_EQ(h.segmenter.phase, TurnPhase::Idle);
}

TEST(PushToTalk, AReleaseInOpenMicModeClosesTheUtteranceEarly) {
  Harness h;
  h.frames(repeat(speech_frame(), 12));
  auto utterance = h.send(speech_input::PttReleased{Samples(50, 1)});
  ASSERT_TRUE(utterance);
  EXPECT_EQ(utterance->samples.size(),
            12 * kFrameSamples);  // the tail of a release that was not held is dropped
  EXPECT_FALSE(h.segmenter.in_speech);
}

}  // namespace
}  // namespace nuvel::runtime::local_speech
