// The fakes that stand in for the session's services in tests and behind the development build's test
// switches: what a speech script means, how a script file is followed across sessions, what the fake
// output reports while it plays, and the fake frames with their fitting.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/session/websocket_session/turn_start.hpp"
#include "agent/state/trace_redaction/trace_redaction.hpp"
#include "doubles/agent/session/websocket_session/fake_services.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

using namespace std::chrono_literals;
namespace speech_event = local_speech::local_speech_event;
using fakes::FakeSpeechOutput;
using fakes::ScriptedSpeech;

// What a step is, as text, for the table below.
std::string describe(const fakes::ScriptStep& step) {
  // The alternatives are tried one by one, and the last `std::get` takes whatever remains as an
  // error. An event kind not listed here would make it throw, so a new kind needs its own line.
  if (std::holds_alternative<fakes::ScriptNothing>(step)) return "nothing";
  if (auto* pause = std::get_if<fakes::ScriptSleep>(&step))
    return "sleep " + std::to_string(pause->duration.count());
  const auto& event = std::get<local_speech::LocalSpeechEvent>(step);
  if (std::holds_alternative<speech_event::ModelReady>(event)) return "model_ready";
  if (std::holds_alternative<speech_event::PttStarted>(event)) return "ptt_started";
  if (std::holds_alternative<speech_event::SpeechStarted>(event)) return "speech_started";
  if (std::holds_alternative<speech_event::TranscriptEmpty>(event)) return "empty";
  if (auto* t = std::get_if<speech_event::Transcript>(&event)) return "final [" + t->text + "]";
  return "fail [" + std::get<speech_event::Error>(event).message + "]";
}

TEST(SpeechScriptTest, EachLineIsOneStep) {
  // The rows fix the edges of the syntax: blank lines and comments do nothing, a trailing carriage
  // return is cut off so files with CRLF endings work, and a bare "final" is a transcript with
  // empty text, which differs from "empty".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "nothing"},
      {"# a comment", "nothing"},
      {"sleep 250", "sleep 250"},
      {"model_ready", "model_ready"},
      {"ptt_started", "ptt_started"},
      {"speech_started", "speech_started"},
      {"empty", "empty"},
      {"final hello there", "final [hello there]"},
      {"final héllo\r", "final [héllo]"},
      {"final", "final []"},
      {"fail Silero VAD failed", "fail [Silero VAD failed]"},
  };
  for (const auto& [line, expected] : cases) {
    auto step = fakes::parse_script_line(line);
    ASSERT_TRUE(step) << line;
    EXPECT_EQ(describe(*step), expected) << line;
  }
  // Near misses are errors: a missing number, a number with a unit, a longer word that begins with
  // a command, and an argument where none is taken. The message repeats the whole line so its
  // writer can find it.
  for (const std::string line : {"sleep", "sleep 1s", "finally", "speech_started now", "hello"}) {
    auto step = fakes::parse_script_line(line);
    ASSERT_FALSE(step) << line;
    EXPECT_EQ(step.error().message, "speech script line is not understood: " + line);
  }
}

// Gives up after five seconds with an empty optional, so a stuck pipeline fails its test instead
// of hanging it.
std::optional<local_speech::LocalSpeechEvent> next_event(ScriptedSpeech& speech) {
  return speech.events().receive_for(5s);
}

TEST(SpeechScriptTest, AScriptFileIsFollowedAsItGrowsAndEachLineIsTakenOncePerProcess) {
  auto dir = testing::TempDir::create("nuvel-speech-script");
  ASSERT_TRUE(dir);
  const auto script = *dir / "speech.txt";
  // The temporary stream closes at the end of the statement, which flushes the text before the
  // pipeline opens the file. The second line deliberately has no newline yet.
  std::ofstream(script) << "final one\nfinal tw";
  {
    // The block ends this pipeline before the next one starts on the same file.
    ScriptedSpeech speech(script);
    auto ready = next_event(speech);
    ASSERT_TRUE(ready);
    // The ready event comes first although the script has no line for it.
    EXPECT_TRUE(std::holds_alternative<speech_event::ModelReady>(*ready));
    auto first = next_event(speech);
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "final [one]");
    // The unfinished line waits for its end.
    EXPECT_FALSE(speech.events().receive_for(100ms));
    // Appending completes the pending line: "final tw" and "o\n" become "final two".
    std::ofstream(script, std::ios::app) << "o\n";
    auto second = next_event(speech);
    ASSERT_TRUE(second);
    EXPECT_EQ(describe(*second), "final [two]");
  }
  // The next session's pipeline goes on after what was taken.
  std::ofstream(script, std::ios::app) << "final three\n";
  ScriptedSpeech later(script);
  // A new pipeline announces itself again, but the script position carries over, so the next event
  // is "three" and not "one".
  EXPECT_TRUE(std::holds_alternative<speech_event::ModelReady>(*next_event(later)));
  auto third = next_event(later);
  ASSERT_TRUE(third);
  EXPECT_EQ(describe(*third), "final [three]");
}

TEST(SpeechScriptTest, AScriptLineThatIsNotUnderstoodFailsThePipeline) {
  auto dir = testing::TempDir::create("nuvel-speech-script");
  ASSERT_TRUE(dir);
  const auto script = *dir / "speech.txt";
  // The line is complete, so it is parsed at once. The ready event still comes first and is
  // discarded below, and the parse error then arrives as an ordinary error event.
  std::ofstream(script) << "shout\n";
  ScriptedSpeech speech(script);
  (void)next_event(speech);
  auto failed = next_event(speech);
  ASSERT_TRUE(failed);
  EXPECT_EQ(describe(*failed), "fail [speech script line is not understood: shout]");
}

TEST(FakeSpeechOutputTest, PlayingReportsFirstAudibleUnderrunAndPlaybackCompleteWithTheLevel) {
  // With manual pace, playback advances only through `play`, so the sample counts below are exact
  // and need no waiting.
  FakeSpeechOutput output(FakeSpeechOutput::Pace::manual, std::nullopt);
  ASSERT_TRUE(output.begin_stream("t1", 24'000, 1));
  const auto stream = output.active_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->bound_samples, 48'000u);
  // The fake lowers this counter as it plays, so it has to start at the number of samples sent.
  stream->queued_samples->store(300);
  ASSERT_TRUE(
      output.send_pcm(PcmCommand{"t1", std::vector<std::int16_t>(300, 3000), stream->queued_samples}));
  output.play(240);
  EXPECT_FLOAT_EQ(output.level_meter().mouth_open, 0.5F);
  EXPECT_EQ(stream->queued_samples->load(), 60u);
  // The first call left 60 of the 300 samples. This one uses them up and the next finds none, yet
  // the two together report a single underrun.
  output.play(240);
  output.play(240);  // ran dry while the stream is still open
  ASSERT_TRUE(output.finish_stream("t1"));
  // The stream is finished and empty, so this step reports completion instead of another underrun,
  // closes the stream and brings the level back to zero.
  output.play(240);
  EXPECT_EQ(output.level_meter().mouth_open, 0.0F);
  std::vector<PlaybackEvent::Kind> kinds;
  while (auto event = output.try_recv_event()) {
    EXPECT_EQ(event->turn_id, "t1");
    kinds.push_back(event->kind);
  }
  EXPECT_EQ(kinds, (std::vector<PlaybackEvent::Kind>{PlaybackEvent::Kind::first_audible,
                                                     PlaybackEvent::Kind::underrun,
                                                     PlaybackEvent::Kind::playback_complete}));
  EXPECT_FALSE(output.active_stream());
}

TEST(FakeSpeechOutputTest, AStoppedStreamDropsItsSamplesAndReportsSilence) {
  FakeSpeechOutput output(FakeSpeechOutput::Pace::real_time, std::nullopt);
  ASSERT_TRUE(output.begin_stream("t1", 24'000, 1));
  const auto stream = output.active_stream();
  // One second of sound, stopped right away, so most of it is still queued when the stop arrives.
  ASSERT_TRUE(
      output.send_pcm(PcmCommand{"t1", std::vector<std::int16_t>(24'000, 3000), stream->queued_samples}));
  ASSERT_TRUE(output.stop_stream("t1"));
  EXPECT_EQ(output.queued(), 0u);
  EXPECT_FALSE(output.active_stream());
  // The first event is already the silence report, so nothing was announced as audible before the
  // stop.
  auto event = output.try_recv_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, PlaybackEvent::Kind::stream_silenced);
  // An empty turn id is refused with the same message as a bad sample rate.
  EXPECT_EQ(output.begin_stream("", 24'000, 1).error().message, "invalid PCM stream parameters");
}

TEST(FakeFramesTest, APaddedFrameIsFittedByStrippingItsComments) {
  const std::string small = fakes::small_jpeg();
  EXPECT_EQ(trace_redaction::image_dimensions(small), (std::pair<std::uint32_t, std::uint32_t>{32, 24}));
  const std::string large = fakes::padded_jpeg(3'000'000);
  EXPECT_GE(large.size(), 3'000'000u);
  // The padding leaves the picture size readable and unchanged, and stripping it gives back the
  // small JPEG byte for byte.
  EXPECT_EQ(trace_redaction::image_dimensions(large), (std::pair<std::uint32_t, std::uint32_t>{32, 24}));
  EXPECT_EQ(fakes::strip_jpeg_comments(large), small);

  // Three limits, three results: 4,000,000 bytes keeps the padding, 1,000,000 forces it out, and
  // 100 is too small even for the stripped picture, so the frame is refused.
  auto kept = fakes::fit_frame_by_stripping(VisionFrame{large, 32, 24}, 4'000'000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->jpeg, large);
  auto fitted = fakes::fit_frame_by_stripping(VisionFrame{large, 32, 24}, 1'000'000);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->jpeg, small);
  auto refused = fakes::fit_frame_by_stripping(VisionFrame{large, 32, 24}, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "frame cannot be fitted within 100 bytes");
}

TEST(FrameRoomTest, TheFrameLimitLeavesRoomForTheRestOfTheMessageAndTheBase64) {
  // 2,621,440 bytes, less the message and the 23-character data URL prefix, in whole Base64 groups of 3.
  EXPECT_EQ(max_frame_bytes_for_message(117), (2'621'440u - 117 - 23) / 4 * 3);
  // Exactly four Base64 characters are left, which is one group and so three bytes.
  EXPECT_EQ(max_frame_bytes_for_message(2'621'440 - 23 - 4), 3u);
  // Three characters are left, and the whole-number division by four rounds that down to no group
  // at all.
  EXPECT_EQ(max_frame_bytes_for_message(2'621'440 - 23 - 3), 0u);
  // Message and prefix together now exceed the limit. The result has to stop at zero, since an
  // unsigned subtraction would wrap to a huge frame size.
  EXPECT_EQ(max_frame_bytes_for_message(2'621'440), 0u);
  EXPECT_EQ(max_frame_bytes_for_message(5'000'000), 0u);
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
