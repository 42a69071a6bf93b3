/*
 * Drives speaker playback against a fake sound system, where the test itself plays the part of the
 * device by pulling samples. A turn is begun, its PCM is pushed into a bounded queue, an output
 * thread hands blocks to the fake speaker, and the results come back as playback events, meter
 * values and far-end reference chunks. Because that thread runs on its own, most checks poll until
 * a condition holds, while the clock given to the output moves only when a test advances it. The
 * last tests leave the turns aside and check how a device is chosen, and what errors and logs
 * reveal about it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "agent/audio/audio_out/output.hpp"
#include "agent/voice_control.hpp"
#include "audio_test_support.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::audio_out {
namespace {

using platform::audio::DeviceInfo;
using platform::audio::FakeAudioEndpoints;
using platform::audio::FakeDevice;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using namespace std::chrono_literals;

// Upper limit for waits on other threads, in real time and not on the fixture's clock. A wait ends
// as soon as its condition holds, so only a failing test spends the full ten seconds.
constexpr auto kGiveUp = 10s;

// Polls on the calling thread until the predicate holds. Predicates here often have side effects,
// such as pulling audio or taking an event: they run many times, but never again once they have
// returned true.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try, in case the condition came true during the final sleep.
  return predicate();
}

// The defaults, 24 kHz mono, equal the format the playback tests begin their streams with, so
// pulled samples can be compared one for one with pushed ones.
FakeDevice speaker(std::string id, std::optional<std::string> name, std::uint32_t rate = 24000,
                   std::uint16_t channels = 1) {
  return FakeDevice{DeviceInfo{std::move(id), std::move(name)},
                    StreamConfig{rate, channels, SampleFormat::i16},
                    {},
                    {},
                    {}};
}

// Counts upwards from first and starts over after 20,000 samples, so lost, repeated or reordered
// audio shows up in a comparison. With first = 1 the values run from 1 to 20,000 and are never
// zero, which collect() needs to tell audio from silence.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first = 1) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 20000));
  return out;
}

// An AudioOutput on the fake sound system with a clock the test moves; the test pulls the speaker.
class Playback : public ::testing::Test {
 protected:
  Playback() { start({speaker("spk", "Desk Speakers")}, "spk"); }

  // Also called by tests that need other devices than the constructor's single default speaker. It
  // returns void because the ASSERT macros can only be used in such functions.
  void start(std::vector<FakeDevice> outputs, std::optional<std::string> default_id,
             std::optional<std::string> speaker_name = std::nullopt) {
    // The previous output goes first, while the endpoints and the reference receiver it was
    // started with are still in place.
    output_.reset();
    endpoints_ = std::make_shared<FakeAudioEndpoints>(
        FakeAudioEndpoints::Script{{}, std::move(outputs), std::nullopt, std::move(default_id), {}});
    auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    reference_.emplace(std::move(rx));
    // The callback holds its own shared pointer to the clock and not the fixture, so the counter
    // lives as long as anything can still read it.
    auto clock = clock_;
    auto started =
        AudioOutput::start(std::move(tx), OutputDevices{endpoints_, std::move(speaker_name), [clock] {
                                                          return std::chrono::steady_clock::time_point(
                                                              std::chrono::milliseconds(clock->load()));
                                                        }});
    ASSERT_TRUE(started) << started.error().message;
    output_.emplace(std::move(*started));
  }

  // Two results are nested here: the outer one tells whether the coroutine finished, the inner one
  // is push_pcm's own answer. A push that has to wait for room would hold up the test, so those go
  // through push_in_background instead.
  Result<void> push(std::string turn, std::vector<std::int16_t> samples) {
    auto result = test_support::run_coroutine(output_->push_pcm(std::move(turn), std::move(samples)));
    return result ? *result : Result<void>(fail("push did not finish"));
  }

  std::vector<PlaybackEvent> events() {
    std::vector<PlaybackEvent> out;
    while (auto event = output_->try_recv_event()) out.push_back(*event);
    return out;
  }

  // Waits for the next event; fails the test when none comes.
  std::optional<PlaybackEvent> next_event(bool pull_while_waiting = false) {
    // With pull_while_waiting each poll also plays and discards 480 samples, for events that come
    // only when the speaker goes on consuming.
    std::optional<PlaybackEvent> event;
    eventually([&] {
      if (pull_while_waiting) endpoints_->pull_playback(480);
      event = output_->try_recv_event();
      return event.has_value();
    });
    EXPECT_TRUE(event) << "no playback event came";
    return event;
  }

  // Retries while the fake has no started stream to pull from. What comes back may be silence,
  // which collect() would skip.
  std::vector<std::int16_t> pull(std::size_t samples) {
    std::optional<std::vector<std::int16_t>> out;
    eventually([&] { return (out = endpoints_->pull_playback(samples)).has_value(); });
    EXPECT_TRUE(out) << "no playback stream started";
    return out.value_or(std::vector<std::int16_t>());
  }

  // The next `count` samples of audio, skipping the silence the speaker plays until the output thread has
  // handed the first block over.
  std::vector<std::int16_t> collect(std::size_t count) {
    // Each poll takes one chunk, the last one cut to what is still wanted: 1,000 samples come as
    // 480, 480 and 40, so nothing beyond count is consumed. Only chunks before the audio are
    // dropped, judged by their first sample; a gap of silence later on stays in the result and
    // fails the caller's comparison.
    std::vector<std::int16_t> out;
    eventually([&] {
      auto chunk = endpoints_->pull_playback(std::min<std::size_t>(480, count - out.size()));
      if (!chunk || (out.empty() && (*chunk)[0] == 0)) return false;
      out.insert(out.end(), chunk->begin(), chunk->end());
      return out.size() >= count;
    });
    EXPECT_EQ(out.size(), count) << "the speaker did not play the audio";
    return out;
  }

  // Without an active turn there is no stream to ask, which counts as nothing queued.
  std::uint64_t queued() const {
    auto stream = output_->active_stream()->get();
    return stream ? stream->queued_samples->load() : 0;
  }

  // Milliseconds on the output's clock. It stands still unless a test adds to it, so slow machines
  // cannot trigger the stall timeout.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<FakeAudioEndpoints> endpoints_;
  std::optional<util::Receiver<audio::RenderChunk>> reference_;
  // Declared last so that it is destroyed first, before the endpoints and the reference receiver.
  std::optional<AudioOutput> output_;
};

// Each case breaks just one parameter: an empty turn, a zero rate, zero channels. A refused begin
// must leave neither an active stream nor a pending generation behind.
TEST_F(Playback, InvalidStreamParametersRegisterNothing) {
  struct Case {
    const char* turn;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const auto& c : {Case{"", 24000, 1}, Case{"t", 0, 1}, Case{"t", 24000, 0}}) {
    auto begun = output_->begin_stream(c.turn, c.rate, c.channels);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message, "invalid PCM stream parameters");
  }
  EXPECT_FALSE(output_->active_stream()->get());
  EXPECT_TRUE(output_->playback_state()->pending_generations().empty());
}

// Two seconds of 24 kHz mono are 48,000 samples. A chunk of 48,001 could never fit and is refused
// at once, while exactly 48,000 is accepted.
TEST_F(Playback, TwoSecondBound) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  EXPECT_EQ(output_->active_stream()->get()->bound_samples, 48000u);
  auto too_long = push("turn-1", std::vector<std::int16_t>(48001, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "PCM chunk exceeds the two-second playback bound");
  ASSERT_TRUE(push("turn-1", ramp(48000)));
  // Nothing has been pulled yet, so the whole chunk still counts against the bound.
  EXPECT_EQ(queued(), 48000u);

  // 48,000 + 24,000 would exceed the bound, so this push has to wait, and it runs in the
  // background to leave the test free to pull.
  auto waiting = test_support::push_in_background(*output_, "turn-1", ramp(24000));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_LE(queued(), 48000u);
  // Once a second has played, the second push fits under the bound.
  EXPECT_EQ(collect(24000), ramp(24000));
  ASSERT_EQ(waiting.wait_for(kGiveUp), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_LE(queued(), 48000u);
}

// Three ways to miss the active turn, all with the same error: no turn begun, another turn's id,
// and a turn already stopped.
TEST_F(Playback, PushesForAnotherTurnOrAfterStopFail) {
  auto before = push("turn-1", ramp(10));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "PCM chunk does not match the active turn");
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  auto other = push("turn-2", ramp(10));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "PCM chunk does not match the active turn");
  ASSERT_TRUE(output_->stop_stream("turn-1"));
  auto after = push("turn-1", ramp(10));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "PCM chunk does not match the active turn");
}

// The queue is full, so even 100 samples must wait. Stopping the turn has to end that wait, with a
// different error from the one a push gets when it starts after the stop.
TEST_F(Playback, StopDuringAWaitingPushCancelsIt) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", ramp(48000)));
  auto waiting = test_support::push_in_background(*output_, "turn-1", ramp(100));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(output_->stop_stream("turn-1"));
  ASSERT_EQ(waiting.wait_for(kGiveUp), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "PCM stream was cancelled while applying backpressure");
}

TEST_F(Playback, ShortTurnPlaysAsOneBlockAfterFinish) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  const auto audio = ramp(1000);
  ASSERT_TRUE(push("turn-1", audio));
  // Under the 1,920-sample start threshold nothing reaches the device yet.
  EXPECT_EQ(pull(1000), std::vector<std::int16_t>(1000, 0));
  // Finishing releases the 1,000 samples that the start threshold was holding back, since no more
  // audio will come to reach it.
  ASSERT_TRUE(output_->finish_stream("turn-1"));
  EXPECT_EQ(collect(1000), audio);
  EXPECT_EQ(next_event()->kind, PlaybackEventKind::first_audible);
  // Completion depends on the speaker consuming, so the wait keeps pulling.
  const auto done = next_event(true);
  EXPECT_EQ(*done, (PlaybackEvent{PlaybackEventKind::playback_complete, "turn-1", {}}));
  EXPECT_FALSE(output_->active_stream()->get());
  // The far-end reference saw exactly what played.
  std::vector<std::int16_t> reference;
  // The 1,000 samples of silence pulled before the finish must not appear here, or the echo
  // reference would be out of step with the audio.
  while (auto chunk = reference_->try_receive())
    reference.insert(reference.end(), chunk->samples.begin(), chunk->samples.end());
  EXPECT_EQ(reference, audio);
}

// Nothing was pushed, so the very first event is the completion, with no first_audible before it
// and no pulling needed.
TEST_F(Playback, FinishWithoutAudioCompletes) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(output_->finish_stream("turn-1"));
  EXPECT_EQ(*next_event(), (PlaybackEvent{PlaybackEventKind::playback_complete, "turn-1", {}}));
}

// Beginning turn-2 replaces turn-1. Late stop and finish calls for turn-1 still succeed, but must
// not disturb turn-2 or produce events.
TEST_F(Playback, StopDropsQueuedAudioAndOlderTurnsAreIgnored) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(output_->begin_stream("turn-2", 24000, 1));
  ASSERT_TRUE(push("turn-2", ramp(24000)));
  ASSERT_TRUE(output_->stop_stream("turn-1"));
  ASSERT_TRUE(output_->finish_stream("turn-1"));
  EXPECT_EQ(collect(480), ramp(480));
  EXPECT_EQ(next_event()->kind, PlaybackEventKind::first_audible);
  ASSERT_TRUE(output_->stop_stream("turn-2"));
  // A stopped turn reports stream_silenced and not playback_complete, so the two endings can be
  // told apart.
  EXPECT_EQ(*next_event(), (PlaybackEvent{PlaybackEventKind::stream_silenced, "turn-2", {}}));
  // The rest of the second is gone with the speaker's stream.
  EXPECT_TRUE(eventually([&] { return endpoints_->open_playback_streams() == 0; }));
  EXPECT_EQ(output_->meter_values(), (std::pair{0.0f, 0.0f}));
  EXPECT_TRUE(events().empty());  // turn-1 got nothing
}

// The ramps do not overlap: turn-1 uses 100 to 4,899 and turn-2 5,000 to 7,399, so a leftover
// sample of the old turn would be recognised. Both pushes exceed the 1,920-sample threshold and
// play without a finish.
TEST_F(Playback, NewBeginCutsTheOldStreamWithoutEvents) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", ramp(4800, 100)));
  EXPECT_EQ(collect(480), ramp(480, 100));
  EXPECT_EQ(next_event()->kind, PlaybackEventKind::first_audible);
  ASSERT_TRUE(output_->begin_stream("turn-2", 24000, 1));
  ASSERT_TRUE(push("turn-2", ramp(2400, 5000)));
  // The old stream is closed before the new one opens; nothing of turn-1 plays after that.
  ASSERT_TRUE(eventually([&] { return endpoints_->opened_device_ids().size() == 2; }));
  // Having waited for the second open, these pulls reach turn-2's stream and not the old one.
  EXPECT_EQ(collect(480), ramp(480, 5000));
  const auto event = next_event();
  EXPECT_EQ(*event, (PlaybackEvent{PlaybackEventKind::first_audible, "turn-2", {}}));
  EXPECT_TRUE(events().empty());
}

// Each block is exactly the start threshold of 1,920 samples, so the first one alone is enough to
// begin playing.
TEST_F(Playback, StartedOncePerStreamAndUnderrunWhenDry) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", ramp(1920)));
  ASSERT_TRUE(push("turn-1", ramp(1920)));
  ASSERT_TRUE(push("turn-1", ramp(1920)));
  collect(3 * 1920);
  // Then the queue runs dry while the stream is open. An underrun may also have come between blocks, when
  // the speaker outran the output thread; the start comes once all the same.
  std::vector<PlaybackEvent> seen;
  // Every poll pulls from the dry queue and gathers all new events, until the latest one is an
  // underrun.
  ASSERT_TRUE(eventually([&] {
    endpoints_->pull_playback(480);
    for (auto& e : events()) seen.push_back(e);
    return !seen.empty() && seen.back().kind == PlaybackEventKind::underrun;
  }));
  std::size_t starts = 0;
  for (const auto& e : seen) {
    EXPECT_EQ(e.turn_id, "turn-1");
    if (e.kind == PlaybackEventKind::first_audible) ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(seen.front().kind, PlaybackEventKind::first_audible);
}

// The timeout runs on the test's clock: 5,000 ms are 50 steps of 100 ms, each given 5 ms of real
// time for the output thread to look.
TEST_F(Playback, StalledSpeakerFailsTheTurnAfterFiveSeconds) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", ramp(4800)));
  // One sample plays, then nothing pulls any more: the device has stalled. The clock moves on in 100 ms
  // steps, as long as the output thread takes to notice; the failure must not come before five seconds have
  // passed since the last progress.
  collect(1);
  std::int64_t advanced = 0;
  std::optional<PlaybackEvent> failed;
  while (!failed) {
    clock_->fetch_add(100);
    advanced += 100;
    std::this_thread::sleep_for(5ms);
    failed = output_->try_recv_event();
    // The one sample played also produced a first_audible event. It is skipped, and if nothing
    // follows it yet the loop goes on.
    if (failed && failed->kind == PlaybackEventKind::first_audible) failed = output_->try_recv_event();
  }
  ASSERT_TRUE(failed);
  // Only a lower limit: the thread may notice late, while the clock has already moved further.
  EXPECT_GE(advanced, 5000);
  EXPECT_EQ(*failed, (PlaybackEvent{PlaybackEventKind::device_failed, "turn-1",
                                    "Speaker stopped consuming audio; reconnect the output device."}));
  EXPECT_FALSE(output_->active_stream()->get());
  EXPECT_EQ(endpoints_->open_playback_streams(), 0u);
  // The next turn tries the device again.
  ASSERT_TRUE(output_->begin_stream("turn-2", 24000, 1));
  // No audio has been pushed for this turn; beginning it is enough to open the device.
  EXPECT_TRUE(eventually([&] { return endpoints_->open_playback_streams() == 1; }));
}

// begin_stream still succeeds without a device, and the failure arrives as an event. The turn is
// then no longer active, so its pushes are refused like those of an unknown turn.
TEST_F(Playback, NoSpeakerFailsTheTurn) {
  start({}, std::nullopt);
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  EXPECT_EQ(*next_event(), (PlaybackEvent{PlaybackEventKind::device_failed, "turn-1",
                                          "system default output device is unavailable"}));
  auto pushed = push("turn-1", ramp(10));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "PCM chunk does not match the active turn");
}

TEST_F(Playback, MeterFollowsWhatPlays) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  std::vector<std::int16_t> square(4800);
  // Every sample is at full scale with alternating sign, so each window is equally loud and any
  // change in the meter comes from its smoothing alone.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? -32767 : 32767;
  ASSERT_TRUE(push("turn-1", square));
  collect(480);  // one 20 ms window
  EXPECT_NEAR(output_->meter_values().first, 0.468f, 1e-4);
  EXPECT_NEAR(output_->meter_values().second, 0.32f, 1e-4);
  collect(480);
  // The input has not changed, yet the value climbs from 0.468 to 0.59904: the meter approaches
  // its level window by window instead of jumping there.
  EXPECT_NEAR(output_->meter_values().first, 0.59904f, 1e-4);
  EXPECT_GT(output_->meter_values().second, 0.5f);
}

TEST_F(Playback, DroppingTheHandleClosesTheSpeaker) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", ramp(2400)));
  // Waiting for the open first makes the zero below mean that the stream was closed, and not that
  // it had yet to open.
  ASSERT_TRUE(eventually([&] { return endpoints_->open_playback_streams() == 1; }));
  output_.reset();
  EXPECT_TRUE(eventually([&] { return endpoints_->open_playback_streams() == 0; }));
}

// Each case lists the devices, the configured name, the id that must end up open and whether the
// fallback warning is due.
TEST(SpeakerChoice, ConfiguredNameMatching) {
  test_support::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<FakeDevice> outputs;
    std::optional<std::string> configured;
    const char* opened;
    bool warned;
  };
  auto broken = speaker("usb", "USB Headset");
  broken.open_error = "exclusive mode";
  // "Speakers" wins over "speakers" although it is listed later, because an uppercase S sorts
  // before a lowercase one. A blank name picks the default even when some device's name is blank
  // too. A name that matches nothing falls back without a warning; only a matching speaker that
  // fails to open causes one.
  const Case cases[] = {
      {"trimmed, case ignored",
       {speaker("def", "Default"), speaker("hp", "headphones")},
       "  Headphones ",
       "hp",
       false},
      {"no substring match",
       {speaker("def", "Default"), speaker("usb", "Speakers (USB Audio)")},
       "speakers",
       "def",
       false},
      {"smallest name wins",
       {speaker("def", "Default"), speaker("lower", "speakers"), speaker("upper", "Speakers")},
       "SPEAKERS",
       "upper",
       false},
      {"blank means default", {speaker("def", "Default"), speaker("x", "  ")}, "  ", "def", false},
      {"failing speaker falls back", {speaker("def", "Default"), broken}, "usb headset", "def", true},
  };
  for (const auto& c : cases) {
    FakeAudioEndpoints endpoints({{}, c.outputs, std::nullopt, "def", {}});
    // The log capture is shared by all cases, so only lines added after this point belong to the
    // current one.
    const auto warnings_before = logs.lines().size();
    auto opened = open_output(endpoints, c.configured);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    // The last id opened is the one in use, whatever was tried before it.
    EXPECT_EQ(endpoints.opened_device_ids().back(), c.opened) << c.name;
    bool warned = false;
    const auto lines = logs.lines();
    for (std::size_t i = warnings_before; i < lines.size(); ++i)
      warned |= lines[i].find(
                    "WARN nuvel_runtime::agent::audio_out - Configured speaker could not open an audio "
                    "stream; falling back to " NUVEL_SYSTEM_NAME " default output") == 0;
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

// Device names can identify their owner, so errors and logs may contain only the redacted label.
TEST(SpeakerChoice, OpenErrorsAndLogsCarryOnlyLabels) {
  test_support::LogCapture logs;
  auto refusing = speaker("a", "Bob's Bluetooth Speaker");
  refusing.open_error = "device busy";
  auto no_sink = speaker("b", "Living Room TV");
  no_sink.start_error = "no buffer";
  struct Case {
    FakeDevice device;
    std::string error;
  };
  // The devices fail at different stages, the first on opening and the second on starting, and
  // each stage has its own message.
  const Case cases[] = {
      {refusing, "audio output stream failed for device=" +
                     agent::redacted_device_label("Bob's Bluetooth Speaker") + ": device busy"},
      {no_sink,
       "sink create failed for device=" + agent::redacted_device_label("Living Room TV") + ": no buffer"},
  };
  for (const auto& c : cases) {
    // The failing device is both the configured one and the default, so falling back cannot rescue
    // the call and its error becomes visible.
    FakeAudioEndpoints endpoints({{}, {c.device}, std::nullopt, c.device.info.id, {}});
    auto opened = open_output(endpoints, c.device.info.name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
  }
  FakeAudioEndpoints fine({{}, {speaker("c", "Kitchen Speaker")}, std::nullopt, "c", {}});
  // The configured name is in lower case, but the label logged is that of the device's own name,
  // "Kitchen Speaker".
  ASSERT_TRUE(open_output(fine, std::string("kitchen speaker")));
  ASSERT_TRUE(open_output(fine, std::nullopt));
  EXPECT_TRUE(logs.contains("Audio output using configured speaker device=" +
                            agent::redacted_device_label("Kitchen Speaker")));
  EXPECT_TRUE(logs.contains("Audio output using " NUVEL_SYSTEM_NAME " default device=" +
                            agent::redacted_device_label("Kitchen Speaker")));
  // Covers every line since the start of the test, including those from the failed opens. Both
  // spellings of the kitchen name are searched, since the configured one could leak as well as the
  // device's.
  for (const auto& line : logs.lines())
    for (const char* name : {"Bluetooth", "Living Room", "Kitchen", "kitchen"})
      EXPECT_EQ(line.find(name), std::string::npos) << line;
}

}  // namespace
}  // namespace nuvel::runtime::audio_out
