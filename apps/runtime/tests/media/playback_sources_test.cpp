/*
 * Checks the chain that turns queued speech into device samples. Sources are pulled one sample at
 * a time, and the wrappers around them act as a side effect of being pulled: one counts what was
 * played, one copies it as an echo reference, one measures it for mouth movement. A shared
 * playback state decides by generation number whose measurements count. At the end the queue plays
 * sources one after another and converts them to the device's rate and channels. Everything runs
 * on one thread, so a step that waited for a reader would hang the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/audio/audio_out/output_sources.hpp"
#include "agent/audio/audio_out/playback_queue.hpp"
#include "agent/audio/far_end_tap.hpp"
#include "doubles/agent/audio/audio_out/vector_source.hpp"

namespace nuvel::runtime::audio_out {
namespace {

// Pulls until the source reports its end, so it also triggers whatever the source does on its last
// pull. The source has to be finite.
std::vector<std::int16_t> pull_all(SampleSource& source) {
  std::vector<std::int16_t> out;
  while (auto s = source.next()) out.push_back(*s);
  return out;
}

TEST(PlaybackState, Generations) {
  PlaybackState state;
  const auto first = state.register_generation();
  const auto second = state.register_generation();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Withdraws generation 1 from the pending set, after which it can no longer become active.
  // Activating generation 2 then moves it out of that set, which leaves the set empty.
  state.retain_only(second);
  EXPECT_EQ(state.pending_generations(), std::set<std::uint64_t>{second});
  EXPECT_FALSE(state.activate(first));
  EXPECT_TRUE(state.activate(second));
  EXPECT_EQ(state.active_generation(), second);
  EXPECT_TRUE(state.pending_generations().empty());
  EXPECT_TRUE(state.activate(second));  // already active
  state.clear();
  EXPECT_FALSE(state.active_generation());
  EXPECT_EQ(state.register_generation(), 3u);  // the counter is never reset
}

// The opening is limited to 0 to 1 and the form to -1 to 1, so (2, -3) becomes (1, -1). Values
// that are not finite become 0 rather than the nearest limit: infinity gives 0, not 1.
TEST(PlaybackState, MeterOnlyForTheActiveGenerationAndClamped) {
  PlaybackState state;
  const auto g = state.register_generation();
  state.set_meter(g, 0.5f, 0.5f);
  EXPECT_EQ(state.meter(), (std::pair{0.0f, 0.0f}));  // pending, not active
  ASSERT_TRUE(state.activate(g));
  struct Case {
    float open, form, want_open, want_form;
  };
  const Case cases[] = {
      {0.4f, -0.2f, 0.4f, -0.2f},
      {2.0f, -3.0f, 1.0f, -1.0f},
      {-1.0f, 3.0f, 0.0f, 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, 0.0f}};
  for (const auto& c : cases) {
    state.set_meter(g, c.open, c.form);
    EXPECT_EQ(state.meter(), (std::pair{c.want_open, c.want_form}));
  }
  // The last case left the meter at zero, so this ignored write shows as zero. A new case added at
  // the end of the table would change what is expected here.
  state.set_meter(g + 1, 0.9f, 0.9f);
  EXPECT_EQ(state.meter(), (std::pair{0.0f, 0.0f}));
}

TEST(QueuedPcmSource, CountsPlayedSamplesAndStartsOncePerStream) {
  auto [events_tx, events_rx] = util::make_channel<PlaybackEvent>(util::kUnboundedCapacity);
  // Starts at 3 although four samples will be played, so the last one would take an unsigned
  // counter below zero, where it would wrap to a huge number.
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(3);
  auto progress = std::make_shared<StreamProgress>();
  QueuedPcmSource first({1, 2}, 24000, 1, "turn", events_tx, queued, progress);
  QueuedPcmSource second({3, 4}, 24000, 1, "turn", events_tx, queued, progress);
  EXPECT_EQ(pull_all(first), (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(pull_all(second), (std::vector<std::int16_t>{3, 4}));
  EXPECT_EQ(progress->played_samples.load(), 4u);
  EXPECT_EQ(queued->load(), 0u);  // stops at zero
  auto started = events_rx.try_receive();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (PlaybackEvent{PlaybackEventKind::first_audible, "turn", {}}));
  // Both sources share the progress record, so the second one sees that the stream has already
  // started and sends no event.
  EXPECT_FALSE(events_rx.try_receive());
}

// A chunk is 10 ms counted in samples over all channels: 24,000 / 100 = 240 for mono, and 48,000 /
// 100 x 2 = 960 for stereo.
TEST(RenderSource, ChunkSizes) {
  auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  audio::RenderSource mono(std::make_unique<VectorSource>(std::vector<std::int16_t>{}, 24000, 1), tx);
  audio::RenderSource stereo(std::make_unique<VectorSource>(std::vector<std::int16_t>{}, 48000, 2), tx);
  EXPECT_EQ(mono.chunk_samples(), 240u);
  EXPECT_EQ(stereo.chunk_samples(), 960u);
}

TEST(RenderSource, CopiesEverySampleInTenMillisecondChunks) {
  auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  std::vector<std::int16_t> block(1000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i);
  audio::RenderSource tap(std::make_unique<VectorSource>(block, 24000, 1), tx);
  EXPECT_EQ(pull_all(tap), block);
  std::vector<std::size_t> sizes;
  std::vector<std::int16_t> copied;
  while (auto chunk = rx.try_receive()) {
    sizes.push_back(chunk->samples.size());
    EXPECT_EQ(chunk->sample_rate, 24000u);
    EXPECT_EQ(chunk->channels, 1u);
    copied.insert(copied.end(), chunk->samples.begin(), chunk->samples.end());
  }
  // 1,000 samples give four chunks of 240 and a rest of 40. The tap still exists here, so the rest
  // was sent when its source ran out and not by its destructor.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{240, 240, 240, 240, 40}));
  EXPECT_EQ(copied, block);
}

// The 2,400 samples make ten chunks for a channel that holds two. Nobody receives until the source
// has been pulled dry, so the tap has to drop the other eight rather than wait, and playback is
// unaffected.
TEST(RenderSource, FullReferenceChannelDropsChunksButNotAudio) {
  auto [tx, rx] = util::make_channel<audio::RenderChunk>(2);
  std::vector<std::int16_t> block(2400, 7);
  audio::RenderSource tap(std::make_unique<VectorSource>(block, 24000, 1), tx);
  EXPECT_EQ(pull_all(tap), block);
  std::size_t chunks = 0;
  while (rx.try_receive()) ++chunks;
  EXPECT_EQ(chunks, 2u);
}

// The reference is what leaves the speaker: at the level the sound server reports playing at (the speaker's
// volume control), from the chunk after the report on, while the speaker itself plays the samples as given.
TEST(RenderSource, TheReferenceFollowsTheReportedLevel) {
  auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  auto clock = std::make_shared<audio_out::PlayClock>();
  const std::vector<std::int16_t> block(960, 10'000);
  audio::RenderSource tap(std::make_unique<VectorSource>(block, 24000, 1), tx, clock);
  struct Step {
    std::optional<double> reported;  // nothing: no report yet
    std::int16_t sample;
  };
  const Step steps[] = {{std::nullopt, 10'000}, {0.064, 640}, {0.729, 7290}, {0.0, 0}};
  for (const Step& step : steps) {
    if (step.reported) {
      // The level is stored before the flag that announces it, so the flag does not stand for a
      // level that has yet to be written.
      clock->level.store(*step.reported);
      clock->level_reported.store(true);
    }
    // Pulls exactly one chunk, so each new level takes effect on a chunk boundary. The pulled
    // samples stay at 10,000 while the reference is scaled: at 0.064 it holds 640.
    for (std::size_t i = 0; i < tap.chunk_samples(); ++i) EXPECT_EQ(tap.next(), std::int16_t{10'000});
    auto chunk = rx.try_receive();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->level_reported, step.reported.has_value());
    EXPECT_EQ(chunk->samples, std::vector<std::int16_t>(tap.chunk_samples(), step.sample))
        << "at level " << step.reported.value_or(1.0);
  }
}

// A metered block of `samples` at `rate`, its generation made active by its first sample.
struct Metered {
  explicit Metered(std::vector<std::int16_t> samples, std::uint32_t rate = 24000, std::uint16_t channels = 1)
      : state(std::make_shared<PlaybackState>()),
        generation(state->register_generation()),
        source(std::make_unique<VectorSource>(std::move(samples), rate, channels), state, generation) {}
  // Members are initialised in the order of their declaration: the generation comes from the
  // state, and the source needs both. Moving the source up would hand it values that are not
  // ready.
  std::shared_ptr<PlaybackState> state;
  std::uint64_t generation;
  MeteredSource source;

  // Pulls one 20 ms window (or what is left) and returns the published values.
  std::pair<float, float> window() {
    // The window is counted in frames, so a stereo window takes twice as many pulls. A source that
    // ends early stops the loop, and the last published values are returned.
    for (std::uint64_t i = 0; i < source.window_frames() * source.frame_size(); ++i)
      if (!source.next()) break;
    return state->meter();
  }
};

std::vector<std::int16_t> square_wave(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  // The sign changes at every sample, the fastest alternation there is. Using -32,767 keeps both
  // halves equally loud.
  for (std::size_t i = 0; i < samples; ++i) out[i] = i % 2 == 0 ? 32767 : -32767;
  return out;
}

TEST(MeteredSource, FrameAndWindowSizes) {
  Metered mono({}, 24000, 1);
  EXPECT_EQ(mono.source.frame_size(), 1u);
  EXPECT_EQ(mono.source.window_frames(), 480u);
  Metered stereo({}, 48000, 2);
  EXPECT_EQ(stereo.source.frame_size(), 2u);
  EXPECT_EQ(stereo.source.window_frames(), 960u);
}

TEST(MeteredSource, SquareWaveOpensTheMouthAndPushesTheFormForward) {
  Metered m(square_wave(480 * 3));
  // z = 1 and d / rms = 2 give brightness 1: the target is 0.65 at full level and the form heads for +1.
  const auto first = m.window();
  // Each window moves the values part of the way from where they were to their target: 72% for the
  // opening, 32% for the form. From 0 that gives 0.468 and 0.32, and the second window goes on
  // from there to about 0.599 and 0.538.
  EXPECT_NEAR(first.first, 0.65f * 0.72f, 1e-5);
  EXPECT_NEAR(first.second, 0.32f, 1e-5);
  const auto second = m.window();
  EXPECT_NEAR(second.first, 0.468f + (0.65f - 0.468f) * 0.72f, 1e-5);
  EXPECT_NEAR(second.second, 0.32f + 0.68f * 0.32f, 1e-5);
  EXPECT_GT(m.window().second, second.second);
}

TEST(MeteredSource, SilenceDecaysAndSnapsToZero) {
  std::vector<std::int16_t> samples = square_wave(480);
  // One loud window followed by 39 silent ones. The opening falls below 0.001 in the 13th silent
  // window and the form in the 11th, so both reach exact zero well before the end.
  samples.resize(480 * 40, 0);
  Metered m(samples);
  auto [open, form] = m.window();
  ASSERT_GT(open, 0.4f);
  for (int window = 0; window < 39; ++window) {
    const auto [next_open, next_form] = m.window();
    // Each step is checked against the value published before it, so rounding does not build up
    // over the 39 windows.
    if (open * 0.62f < 0.001f) {
      EXPECT_EQ(next_open, 0.0f);
    } else {
      EXPECT_NEAR(next_open, open * 0.62f, 1e-6);
    }
    if (std::fabs(form * 0.58f) < 0.001f) {
      EXPECT_EQ(next_form, 0.0f);
    } else {
      EXPECT_NEAR(next_form, form * 0.58f, 1e-6);
    }
    open = next_open;
    form = next_form;
  }
  EXPECT_EQ(open, 0.0f);
  EXPECT_EQ(form, 0.0f);
}

TEST(MeteredSource, QuietLevelsAroundTheSilenceFloor) {
  struct Case {
    const char* name;
    std::int16_t level;
    float open, form;
  };
  // 393 / 32767 is just under 0.012 (silence); 394 / 32767 is just over, a steady tone with no crossings
  // and no roughness (brightness 0, form target -1).
  const float just_over = std::sqrt((394.0f / 32767.0f - 0.012f) / 0.188f) * 0.72f;
  const Case cases[] = {{"just under", 393, 0.0f, 0.0f}, {"just over", 394, just_over, -0.32f}};
  for (const auto& c : cases) {
    Metered m(std::vector<std::int16_t>(480, c.level));
    const auto [open, form] = m.window();
    EXPECT_NEAR(open, c.open, 1e-4) << c.name;
    EXPECT_NEAR(form, c.form, 1e-5) << c.name;
  }
}

// One sample short of a window of 480, so no measurement is published. The generation is active
// all the same, because its first sample is enough for that.
TEST(MeteredSource, IncompleteLastWindowIsNeverPublished) {
  Metered m(square_wave(479));
  m.window();
  EXPECT_EQ(m.state->meter(), (std::pair{0.0f, 0.0f}));
  EXPECT_EQ(m.state->active_generation(), m.generation);
}

TEST(MeteredSource, GenerationsDecideWhoIsAudible) {
  auto state = std::make_shared<PlaybackState>();
  const auto old_generation = state->register_generation();
  const auto current = state->register_generation();
  state->retain_only(current);  // the old stream was replaced

  MeteredSource stale(std::make_unique<VectorSource>(square_wave(960), 24000, 1), state, old_generation);
  // Two full windows are played here, but activation is refused, so they publish nothing and the
  // current generation stays pending.
  pull_all(stale);
  EXPECT_EQ(state->meter(), (std::pair{0.0f, 0.0f}));
  EXPECT_FALSE(state->active_generation());

  MeteredSource first_block(std::make_unique<VectorSource>(square_wave(480), 24000, 1), state, current);
  pull_all(first_block);
  EXPECT_EQ(state->active_generation(), current);
  EXPECT_GT(state->meter().first, 0.0f);
  // The second block finds its generation active, and starts its own smoothing from 0.
  MeteredSource second_block(std::make_unique<VectorSource>(square_wave(480), 24000, 1), state, current);
  pull_all(second_block);
  // One window from 0 gives 0.65 x 0.72 = 0.468. Smoothing carried over from the first block would
  // have reached about 0.599.
  EXPECT_NEAR(state->meter().first, 0.468f, 1e-5);
}

// The inner scope destroys the source before a single pull. Its destructor has to withdraw the
// generation, which would otherwise stay pending with no source left to activate it.
TEST(MeteredSource, DiscardedBeforePlayingGivesUpItsPendingGeneration) {
  auto state = std::make_shared<PlaybackState>();
  const auto g = state->register_generation();
  { MeteredSource never_played(std::make_unique<VectorSource>(square_wave(480), 24000, 1), state, g); }
  EXPECT_TRUE(state->pending_generations().empty());
}

TEST(PlaybackQueue, PlaysSourcesInOrderThenSilence) {
  PlaybackQueue queue(24000, 1);
  queue.append(std::make_unique<VectorSource>(std::vector<std::int16_t>{1, 2, 3}, 24000, 1));
  queue.append(std::make_unique<VectorSource>(std::vector<std::int16_t>{4, 5}, 24000, 1));
  EXPECT_EQ(queue.queued_sources(), 2u);
  // Filled with -1 so that a sample the queue left untouched would differ from the zeros it writes
  // as silence.
  std::vector<std::int16_t> out(8, -1);
  queue.render(out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(queue.queued_sources(), 0u);
}

// Going from 24,000 to 48,000 Hz turns three source samples into six frames: 0, 50, 100, 150, 200
// and 200 again, as the last one has no successor to interpolate towards. The seventh frame is
// silence.
TEST(PlaybackQueue, ConvertsRateAndChannels) {
  PlaybackQueue queue(48000, 2);
  queue.append(std::make_unique<VectorSource>(std::vector<std::int16_t>{0, 100, 200}, 24000, 1));
  std::vector<std::int16_t> out(14, -1);
  queue.render(out);
  // Each mono sample is duplicated to both channels, with interpolated frames between.
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 50, 50, 100, 100, 150, 150, 200, 200, 200, 200, 0, 0}));

  PlaybackQueue down(24000, 1);
  // Two stereo frames average to 200 and 600. At half the rate only the first of them is kept, and
  // the rest of the buffer is silence.
  down.append(std::make_unique<VectorSource>(std::vector<std::int16_t>{100, 300, 500, 700}, 48000, 2));
  std::vector<std::int16_t> mono(3, -1);
  down.render(mono);
  EXPECT_EQ(mono, (std::vector<std::int16_t>{200, 0, 0}));
}

}  // namespace
}  // namespace nuvel::runtime::audio_out

namespace nuvel::runtime::audio_out {
namespace {

// What the device gets of `blocks` queued one after another, pulled in small device buffers.
std::vector<std::int16_t> played(std::uint32_t device_rate,
                                 const std::vector<std::vector<std::int16_t>>& blocks) {
  PlaybackQueue queue(device_rate, 1);
  // With padding on, every buffer would come back full and the end of the audio could not be seen;
  // the loop below relies on a short fill to stop.
  queue.pad_with_silence(false);
  for (const auto& block : blocks) queue.append(std::make_unique<VectorSource>(block, 24000, 1));
  std::vector<std::int16_t> out;
  // An odd size that divides neither the 480-sample blocks nor their converted lengths, so device
  // buffers end in the middle of blocks.
  std::vector<std::int16_t> buffer(37);
  for (;;) {
    const std::size_t filled = queue.render(buffer);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    if (filled < buffer.size()) return out;
  }
}

TEST(PlaybackQueue, ConversionRunsOnAcrossBlocks) {
  std::vector<std::int16_t> whole(2400);
  for (std::size_t i = 0; i < whole.size(); ++i)
    whole[i] = static_cast<std::int16_t>((i * 97) % 20000 - 10000);
  // Covers a ratio that is not a whole number, a doubling and a reduction. If the converter
  // started afresh at each block, its position or its neighbouring sample would be lost at the
  // joins and the two outputs would differ.
  for (const std::uint32_t device_rate : {44100u, 48000u, 16000u}) {
    std::vector<std::vector<std::int16_t>> blocks;
    for (std::size_t i = 0; i < whole.size(); i += 480)
      blocks.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(i),
                          whole.begin() + static_cast<std::ptrdiff_t>(i + 480));
    // A stream in five blocks plays exactly as the same stream in one.
    EXPECT_EQ(played(device_rate, blocks), played(device_rate, {whole})) << device_rate;
    // For 2,400 samples this is 4,410, 4,800 and 1,600. Two samples of slack allow for rounding at
    // the ends of the stream.
    const double expected = static_cast<double>(whole.size()) * device_rate / 24000.0;
    EXPECT_NEAR(static_cast<double>(played(device_rate, blocks).size()), expected, 2.0) << device_rate;
  }
}

TEST(PlaybackQueue, GivesOnlyWhatIsQueuedUnlessPadding) {
  PlaybackQueue queue(24000, 2);
  queue.append(std::make_unique<VectorSource>(std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}, 24000, 2));
  std::vector<std::int16_t> out(10, -1);
  queue.pad_with_silence(false);
  // The return value counts samples, not frames: three stereo frames give 6. The rest of the
  // buffer is zeroed but not counted.
  EXPECT_EQ(queue.render(out), 6u);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
  // Before a stream's audio starts the device is kept playing silence.
  queue.pad_with_silence(true);
  // The queue is empty by now, so all 10 samples are silence, and with padding on they count as
  // filled.
  EXPECT_EQ(queue.render(out), 10u);
}

}  // namespace
}  // namespace nuvel::runtime::audio_out
