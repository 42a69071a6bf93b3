/*
 * Drives the microphone path from device callbacks to the two channels a consumer reads, on fake
 * sound and keyboard systems. Small tests first pin down the queue sizes, the downmix to mono and
 * the recycling of sample buffers. The gate tests then change voice and key state, feed numbered
 * samples through the capture callback, and compare what comes out by sample index. A change of
 * state shows once a further block is delivered, so a feed comes between the change and the drain.
 * The last group opens scripted devices to check the choice of device, the error texts and the
 * log.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <variant>

#include "agent/audio/audio_in/input.hpp"
#include "audio_test_support.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "doubles/platform/keyboard_state/fake_keyboard_state.hpp"

namespace nuvel::runtime::audio_in {
namespace {

using platform::audio::CaptureBlock;
using platform::audio::DeviceInfo;
using platform::audio::FakeAudioEndpoints;
using platform::audio::FakeDevice;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using platform::keyboard_state::FakeKeyboardState;
using platform::keyboard_state::Key;

// The three sizes are fixed durations and scale with the rate: a batch is 20 ms, the pre-roll six
// batches (120 ms) and the release tail 200 ms. At 44,100 Hz that makes 882, 6 x 882 = 5,292 and
// 8,820 samples.
TEST(MicQueue, DerivedSizes) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t batch, preroll, tail;
  };
  const Case cases[] = {{48000, 960, 5760, 9600}, {44100, 882, 5292, 8820}, {16000, 320, 1920, 3200}};
  for (const auto& c : cases) {
    const auto queue = MicQueue::create(c.rate / 50, c.rate);
    EXPECT_EQ(queue.batch, c.batch) << c.rate;
    EXPECT_EQ(queue.preroll_limit, c.preroll) << c.rate;
    EXPECT_EQ(queue.release_tail, c.tail) << c.rate;
  }
}

// A frame is averaged in integers first and multiplied by 3 afterwards, and the order shows: {-1,
// -2} sums to -3, halves to -1 and becomes -3, where gain before division would give -4.
// Saturation starts at an average of 10,923, since 3 x 10,923 = 32,769 no longer fits in 16 bits
// while 3 x 10,922 = 32,766 does.
TEST(MicDownmix, SixteenBitFrames) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> block;
    std::uint16_t channels;
    std::vector<std::int16_t> mono;
  };
  const Case cases[] = {
      {"stereo frame averaged and gained", {1000, 3000}, 2, {6000}},
      {"average beyond 10922 saturates", {10923, 10923, -10923, -10923}, 2, {32767, -32768}},
      {"loudest negative saturates", {-32768, -32768}, 2, {-32768}},
      {"odd block averages its last sample alone", {1000, 3000, 500}, 2, {6000, 1500}},
      {"integer average truncates toward zero", {-1, -2}, 2, {-3}},
      {"zero channels count as one", {7, -7}, 0, {21, -21}},
  };
  // One output vector serves all the cases, so the downmix has to replace its contents. Appending,
  // or leaving the second case's two samples in place, would fail the one-sample case after it.
  std::vector<std::int16_t> mono;
  for (const auto& c : cases) {
    downmix_to_mono(std::span<const std::int16_t>(c.block), c.channels, mono);
    EXPECT_EQ(mono, c.mono) << c.name;
  }
}

// The average gets the same gain of 3, is limited to the range -1 to 1 and then scaled by 32,767,
// which is why the lower limit is -32,767 and not -32,768. For 0.1 the steps are 0.3, then
// 9,830.1, cut to 9,830. The lone sample of a partial frame is averaged by itself, so 0.2 gives
// 19,660.
TEST(MicDownmix, FloatFrames) {
  struct Case {
    const char* name;
    std::vector<float> block;
    std::uint16_t channels;
    std::vector<std::int16_t> mono;
  };
  const Case cases[] = {
      {"average 0.5 clamps to full scale", {0.25f, 0.75f}, 2, {32767}},
      {"negative clamps to -32767", {-0.5f}, 1, {-32767}},
      {"scaled and truncated", {0.1f, 0.1f}, 2, {9830}},
      {"trailing partial frame", {0.1f, 0.1f, 0.0f, 0.0f, 0.2f}, 2, {9830, 0, 19660}},
  };
  std::vector<std::int16_t> mono;
  for (const auto& c : cases) {
    downmix_to_mono(std::span<const float>(c.block), c.channels, mono);
    EXPECT_EQ(mono, c.mono) << c.name;
  }
}

// A batch owns its buffer and its destructor offers it to the pool. The destructor must not wait
// for room: the second batch dies while the pool is full and nothing else runs that could empty
// it. A pool of one slot is enough to reach both outcomes.
TEST(MicBatch, BufferGoesBackToThePoolOrIsFreed) {
  auto [pool_tx, pool_rx] = util::make_channel<SampleBuffer>(1);
  {
    SampleBuffer buffer;
    buffer.reserve(320);
    buffer.assign(320, 5);
    MicBatch batch(std::move(buffer), pool_tx);
    EXPECT_EQ(batch.size(), 320u);
  }
  auto returned = pool_rx.try_receive();
  ASSERT_TRUE(returned);
  // The buffer comes back without its samples but with its allocation, so the next 320 samples fit
  // without a new one.
  EXPECT_TRUE(returned->empty());
  EXPECT_GE(returned->capacity(), 320u);
  // Takes the pool's only slot. Its size of 4 differs from the 320 of the next batch, so the check
  // that follows can tell which of the two buffers the pool holds.
  ASSERT_EQ(pool_tx.try_send(SampleBuffer(4)), util::TrySendResult::sent);
  { MicBatch batch(SampleBuffer(320, 1), pool_tx); }  // the pool is full: freed, the pool unchanged
  ASSERT_EQ(pool_rx.try_receive()->size(), 4u);
  EXPECT_FALSE(pool_rx.try_receive());
}

// One message as the consumer sees it, in the order the two channels keep.
struct Seen {
  enum Kind { batch, pressed, released } kind;
  std::vector<std::int16_t> samples;  // the batch, or the released tail
  // How many batches the Released message counted for its opening; the tail comes after exactly
  // that many. Stays 0 for the other kinds.
  std::uint64_t released_batches = 0;
};

// A mono 16-bit microphone at 16,000 Hz on the fake sound system: batches of 320 samples, a 1,920-sample
// pre-roll and a 3,200-sample release tail. The samples fed count up (and wrap below the gain's clipping),
// so the test can tell which ones came through, in which order.
class MicGate : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRate = 16000;
  static constexpr std::size_t kBlock = 160;  // one 10 ms callback

  MicGate()
      : endpoints_(std::make_shared<FakeAudioEndpoints>(FakeAudioEndpoints::Script{
            {FakeDevice{
                DeviceInfo{"mic", "Desk Microphone"}, StreamConfig{kRate, 1, SampleFormat::i16}, {}, {}, {}}},
            {},
            "mic",
            std::nullopt,
            {}})),
        keyboard_(std::make_shared<FakeKeyboardState>()),
        voice_("ruda", agent::VoiceInput{std::nullopt, false}) {}

  // Called by each test rather than by the constructor, so that open microphone mode can be chosen
  // beforehand. The fakes are shared with the opened input, which lets a test go on changing keys
  // and delivering blocks afterwards.
  void open() {
    auto opened = open_microphone(std::nullopt, voice_, MicDevices{endpoints_, keyboard_});
    ASSERT_TRUE(opened) << opened.error().message;
    input_.emplace(std::move(*opened));
  }

  // The largest value is 9,999, and tripled it is 29,997, still below 32,767. Clipped samples
  // would look alike and hide a wrong order.
  static std::int16_t value_at(std::uint64_t index) { return static_cast<std::int16_t>(index % 10000); }
  static std::int16_t gained(std::uint64_t index) { return static_cast<std::int16_t>(3 * value_at(index)); }

  // Feeds `samples` new samples in callbacks of at most kBlock.
  void feed(std::size_t samples) {
    while (samples > 0) {
      const std::size_t n = std::min(samples, kBlock);
      std::vector<std::int16_t> block(n);
      // The index runs on across calls, so a test can name what it expects by absolute position. A
      // feed of 1,000 samples becomes six callbacks of 160 and one of 40.
      for (auto& s : block) s = value_at(fed_++);
      ASSERT_TRUE(endpoints_->deliver_capture(CaptureBlock(std::span<const std::int16_t>(block))));
      samples -= n;
    }
  }

  // Everything the consumer can receive now, honouring the Released batch count.
  std::vector<Seen> drain() {
    std::vector<Seen> seen;
    for (;;) {
      // Control is asked before every batch. Pressed therefore lands ahead of the batches it
      // opens, and Released is known early enough to stop at the right batch.
      if (auto control = input_->control.try_receive()) {
        if (std::holds_alternative<mic_control::Pressed>(*control)) {
          seen.push_back({Seen::pressed, {}, 0});
          batches_since_press_ = 0;
          continue;
        }
        auto& released = std::get<mic_control::Released>(*control);
        // Released can be read while its batches still wait in the other channel. If it counts 21
        // and 5 were taken since the press, 16 more are taken here before the tail is recorded,
        // which keeps the samples in the order they were spoken.
        while (batches_since_press_ < released.batches) {
          auto batch = input_->batches.try_receive();
          // Leaves the loop as well as failing, because the count could otherwise not be reached
          // on an empty channel and the test would hang.
          if (!batch) {
            ADD_FAILURE() << "Released counts more batches than were sent";
            break;
          }
          take(*batch, seen);
        }
        seen.push_back({Seen::released, released.tail, released.batches});
        batches_since_press_ = 0;
        continue;
      }
      auto batch = input_->batches.try_receive();
      // The only way out: no control message was waiting and no batch is left.
      if (!batch) return seen;
      take(*batch, seen);
    }
  }

  // Copies the samples, because the batch's buffer goes back to the pool as soon as the caller's
  // batch is destroyed. Each batch must pass through here once, or the count compared with
  // Released goes wrong.
  void take(const MicBatch& batch, std::vector<Seen>& seen) {
    seen.push_back(
        {Seen::batch, std::vector<std::int16_t>(batch.samples().begin(), batch.samples().end()), 0});
    ++batches_since_press_;
  }

  // The gained samples [first, first + count).
  static std::vector<std::int16_t> expected(std::uint64_t first, std::uint64_t count) {
    std::vector<std::int16_t> out;
    for (std::uint64_t i = first; i < first + count; ++i) out.push_back(gained(i));
    return out;
  }

  // All samples of the seen batches and tails, in order.
  static std::vector<std::int16_t> joined(const std::vector<Seen>& seen) {
    std::vector<std::int16_t> out;
    for (const auto& s : seen) out.insert(out.end(), s.samples.begin(), s.samples.end());
    return out;
  }

  // Folds a run of batches into one entry, so a test can state the shape of an opening without its
  // batch count. Repeated Pressed or Released entries are kept, so a doubled message shows.
  static std::vector<Seen::Kind> kinds(const std::vector<Seen>& seen) {
    std::vector<Seen::Kind> out;
    for (const auto& s : seen)
      if (out.empty() || s.kind != Seen::batch || out.back() != Seen::batch) out.push_back(s.kind);
    return out;
  }

  std::shared_ptr<FakeAudioEndpoints> endpoints_;
  std::shared_ptr<FakeKeyboardState> keyboard_;
  // Tests change this after open() and expect the gate to follow, so the input has to work with
  // the current state and not with the settings it was opened with.
  agent::VoiceControl voice_;
  std::optional<MicInput> input_;
  std::uint64_t fed_ = 0;
  // Kept in the fixture and not in drain(), so an opening that is drained in several calls still
  // adds up to its Released count.
  std::uint64_t batches_since_press_ = 0;
};

// 1,000 samples make three batches of 320, and the remaining 40 wait in the queue for a full
// batch. No Pressed is sent: the three entries are all batches.
TEST_F(MicGate, OpenMicDeliversWholeBatchesWithoutPress) {
  voice_.set_open_mic(true);
  open();
  EXPECT_EQ(input_->sample_rate, kRate);
  feed(1000);
  const auto seen = drain();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.kind, Seen::batch);
    EXPECT_EQ(s.samples.size(), 320u);
  }
  EXPECT_EQ(joined(seen), expected(0, 960));
}

TEST_F(MicGate, ClosedGateDeliversNothing) {
  open();
  feed(16000);
  EXPECT_TRUE(drain().empty());
}

TEST_F(MicGate, PushToTalkLeadsWithPrerollAndEndsWithTail) {
  open();
  feed(4000);  // the pre-roll keeps the newest 1,920 of these
  keyboard_->set_held(Key::left_control, true);
  feed(1600);
  keyboard_->set_held(Key::left_control, false);
  // The last 800 samples arrive after the tail is complete and must not come through.
  feed(3200 + 800);  // the 200 ms tail, then closed again
  const auto seen = drain();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch, Seen::released}));
  // Pre-roll (1,920) + held (1,600) + tail (3,200) = 6,720 samples = 21 batches, no remainder.
  EXPECT_EQ(joined(seen), expected(4000 - 1920, 1920 + 1600 + 3200));
  EXPECT_EQ(seen.back().released_batches, 21u);
  // Released is sent even with nothing left for the tail, since it also marks the end of the
  // opening.
  EXPECT_TRUE(seen.back().samples.empty());
}

// The device hands over large blocks only while nobody listens: the gate closed (push-to-talk waiting, or
// voice input off). It turns prompt at the opening block, stays so through the release tail, and relaxes
// again once the gate has closed; a large block that opens the gate loses nothing of the pre-roll.
TEST_F(MicGate, CapturePaceRelaxesOnlyWhileTheGateIsClosed) {
  using platform::audio::CapturePace;
  open();
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::prompt);  // until a first block was seen
  feed(kBlock);
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::relaxed);
  feed(4000);
  keyboard_->set_held(Key::control, true);
  feed(kBlock);
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::prompt);
  keyboard_->set_held(Key::control, false);
  // 3,040 samples, or 19 of the tail's 20 callbacks, so the gate is still open when the pace is
  // checked.
  feed(3200 - kBlock);  // the tail, all but its last block
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::prompt);
  // The first block completes the tail, and the second arrives with the gate closed.
  feed(2 * kBlock);
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::relaxed);
  (void)drain();

  // One relaxed block of 100 ms holding the press: the pre-roll before it, then the whole block.
  feed(4000);
  // The launcher's flag counts as a press just like the key does.
  voice_.launcher_ptt_active.store(true);
  // Built by hand because feed() would split it into callbacks of 160. The pre-roll has to be sent
  // ahead of this block without being pushed out by its 1,600 samples.
  std::vector<std::int16_t> block(1600);
  const std::uint64_t first = fed_;
  for (auto& sample : block) sample = value_at(fed_++);
  ASSERT_TRUE(endpoints_->deliver_capture(CaptureBlock(std::span<const std::int16_t>(block))));
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::prompt);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch}));
  // 1,920 + 1,600 = 3,520 samples: 11 whole batches so far.
  EXPECT_EQ(joined(seen), expected(first - 1920, 11 * 320));

  voice_.launcher_ptt_active.store(false);
  voice_.set_open_mic(true);
  feed(kBlock);  // open microphone: always listened to
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::prompt);
  // Switching voice input off closes the gate even in open microphone mode, and without a tail:
  // one block later the pace is relaxed.
  voice_.session_requested.store(false);
  feed(kBlock);
  EXPECT_EQ(endpoints_->capture_pace(), CapturePace::relaxed);
}

// The press covers a single callback of 100 samples, yet gets the whole pre-roll before it and a
// whole tail after it. The odd length also leaves a remainder that has to travel in Released.
TEST_F(MicGate, PressShorterThanOneCallback) {
  open();
  feed(2000);
  voice_.launcher_ptt_active.store(true);
  feed(100);
  voice_.launcher_ptt_active.store(false);
  feed(3200);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch, Seen::released}));
  // 1,920 + 100 + 3,200 = 5,220: 16 batches and a 100-sample tail.
  EXPECT_EQ(joined(seen), expected(2000 - 1920, 5220));
  EXPECT_EQ(seen.back().released_batches, 16u);
  EXPECT_EQ(seen.back().samples.size(), 100u);
}

// A press during the tail joins the same opening, so there is one Pressed and one Released. The
// second release starts a full tail of 3,200 samples, not the 1,600 left of the first. In all
// 6,080 samples come through, starting at index 0 because nothing was fed before the press.
TEST_F(MicGate, PressingAgainDuringTheTailContinuesTheOpening) {
  open();
  keyboard_->set_held(Key::control, true);
  feed(640);
  keyboard_->set_held(Key::control, false);
  feed(1600);  // half the tail
  keyboard_->set_held(Key::right_control, true);
  feed(640);
  keyboard_->set_held(Key::right_control, false);
  feed(3200);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch, Seen::released}));
  EXPECT_EQ(joined(seen), expected(0, 640 + 1600 + 640 + 3200));
}

TEST_F(MicGate, DisablingVoiceInputReleasesAtOnceWithoutTail) {
  open();
  keyboard_->set_held(Key::control, true);
  feed(800);
  voice_.session_requested.store(false);
  feed(1600);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch, Seen::released}));
  // Two batches and the 160 samples still queued; the callback that saw the change is dropped.
  EXPECT_EQ(joined(seen), expected(0, 800));
  EXPECT_EQ(seen.back().released_batches, 2u);
  EXPECT_EQ(seen.back().samples.size(), 160u);
  // While disabled no pre-roll is kept: the next opening leads with what came after re-enabling only.
  keyboard_->set_held(Key::control, false);
  voice_.session_requested.store(true);
  const auto reenabled_at = fed_;
  // Feeds the new pre-roll while the gate is closed. With the next 160 samples it makes exactly
  // one batch of 320; any sample kept from before would shift the start of that batch.
  feed(160);
  EXPECT_TRUE(drain().empty());
  keyboard_->set_held(Key::control, true);
  feed(160);
  const auto reopened = drain();
  EXPECT_EQ(kinds(reopened), (std::vector<Seen::Kind>{Seen::pressed, Seen::batch}));
  EXPECT_EQ(joined(reopened), expected(reenabled_at, 320));
}

// An open microphone has no Pressed, but its end is still announced. Of the 480 samples 320 went
// out as a batch, and the 160 left over become the tail.
TEST_F(MicGate, OpenMicDisabledSendsReleasedWithoutPressed) {
  voice_.set_open_mic(true);
  open();
  feed(480);
  voice_.session_requested.store(false);
  feed(160);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::batch, Seen::released}));
  EXPECT_EQ(seen.back().samples, expected(320, 160));
}

// Leaving open microphone mode with no key held acts like letting go of the key, so the tail is
// still recorded: 640 + 3,200 = 3,840 samples. The extra 160 come after closing and are dropped.
TEST_F(MicGate, SwitchingToPushToTalkEndsTheOpeningWithTail) {
  voice_.set_open_mic(true);
  open();
  feed(640);
  voice_.set_open_mic(false);
  feed(3200 + 160);
  const auto seen = drain();
  EXPECT_EQ(kinds(seen), (std::vector<Seen::Kind>{Seen::batch, Seen::released}));
  EXPECT_EQ(joined(seen), expected(0, 640 + 3200));
}

TEST_F(MicGate, FullBatchChannelDelaysBatchesAndFillsTheTail) {
  voice_.set_open_mic(true);
  open();
  // The counter is a running total that other tests may have raised, so only the growth since this
  // point is compared.
  const auto events_before = total_backpressure_events();
  feed(320 * (kMicBatchChannelCapacity + 3));
  EXPECT_GT(total_backpressure_events(), events_before);
  // The three batches that found no room are still queued. Released travels in the control
  // channel, so it gets through although the batch channel is full, and it carries those 960
  // samples as its tail.
  voice_.session_requested.store(false);
  feed(160);
  const auto seen = drain();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().kind, Seen::released);
  EXPECT_EQ(seen.back().released_batches, kMicBatchChannelCapacity);
  EXPECT_EQ(seen.back().samples.size(), 3u * 320u);
  // Nothing was lost or reordered by the wait.
  EXPECT_EQ(joined(seen), expected(0, 320 * (kMicBatchChannelCapacity + 3)));
}

TEST_F(MicGate, BacklogBeyondTwoSecondsDropsTheOldest) {
  test_support::LogCapture logs;
  voice_.set_open_mic(true);
  open();
  const auto dropped_before = total_dropped_samples();
  // 300 batches fill the channel, then 100 batches (2 s) fill the queue; 160 more are dropped.
  feed(320 * (kMicBatchChannelCapacity + kMicQueueLimitBatches) + 160);
  // Only the excess is dropped: the queue stays at its limit of 100 batches of 20 ms, the 2,000 ms
  // in the log line, and the last callback pushes out 160 old samples.
  EXPECT_EQ(total_dropped_samples() - dropped_before, 160u);
  EXPECT_TRUE(logs.contains("mic queue remained full; dropped oldest_samples=160"));
  EXPECT_TRUE(logs.contains("backlog_ms=2000"));
  EXPECT_TRUE(logs.contains("mic queue full; delayed frame batch (backpressure_events="));
}

TEST_F(MicGate, PoolRunsDryThenRefills) {
  voice_.set_open_mic(true);
  open();
  feed(320 * kMicBatchChannelCapacity);
  // Every pooled buffer is out now; receiving and dropping the batches refills the pool, and capture
  // goes on whether or not it has to allocate.
  auto seen = drain();
  EXPECT_EQ(seen.size(), kMicBatchChannelCapacity);
  feed(320 * 2);
  seen = drain();
  EXPECT_EQ(joined(seen), expected(320 * kMicBatchChannelCapacity, 640));
}

TEST_F(MicGate, DroppingTheInputClosesBothChannels) {
  voice_.set_open_mic(true);
  open();
  feed(320);
  // The receivers are moved out so that they outlive the input. Destroying it must end the capture
  // stream and close both channels, while the batch already sent can still be received.
  auto batches = std::move(input_->batches);
  auto control = std::move(input_->control);
  input_.reset();
  EXPECT_EQ(endpoints_->open_capture_streams(), 0u);
  EXPECT_TRUE(batches.try_receive());
  EXPECT_TRUE(batches.is_closed());
  EXPECT_TRUE(control.is_closed());
}

// The device's choice and the opening errors.
class MicOpening : public ::testing::Test {
 protected:
  static FakeDevice device(std::string id, std::optional<std::string> name,
                           SampleFormat format = SampleFormat::i16) {
    return FakeDevice{DeviceInfo{std::move(id), std::move(name)}, StreamConfig{48000, 2, format}, {}, {}, {}};
  }
  Result<MicInput> open(const FakeAudioEndpoints::Script& script, std::optional<std::string> hint) {
    // Each call builds a new sound system, so the opened device ids hold this attempt only. The
    // fixture keeps it so that a test can question it or break its stream afterwards.
    endpoints_ = std::make_shared<FakeAudioEndpoints>(script);
    return open_microphone(hint, voice_, MicDevices{endpoints_, std::make_shared<FakeKeyboardState>()});
  }
  std::shared_ptr<FakeAudioEndpoints> endpoints_;
  agent::VoiceControl voice_{"ruda", {}};
};

// The match ignores case and accepts the hint anywhere in the name, and the first device in list
// order wins: "usb" picks "c" before "d". Device "b" has no name and is passed over. A hint that
// fits nothing falls back to the default device.
TEST_F(MicOpening, HintChoosesTheFirstContainingDevice) {
  test_support::LogCapture logs;
  const FakeAudioEndpoints::Script script{{device("a", "Built-in Microphone"), device("b", std::nullopt),
                                           device("c", "Headset (USB Audio)"), device("d", "USB Webcam")},
                                          {},
                                          "a",
                                          std::nullopt,
                                          {}};
  struct Case {
    std::optional<std::string> hint;
    const char* chosen;
    bool warned;
  };
  const Case cases[] = {{"usb", "c", false},
                        {"BUILT-IN", "a", false},
                        {"", "a", false},
                        {std::nullopt, "a", false},
                        {"bluetooth", "a", true}};
  for (const auto& c : cases) {
    auto opened = open(script, c.hint);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(endpoints_->opened_device_ids(), std::vector<std::string>{c.chosen})
        << c.hint.value_or("<none>");
    EXPECT_EQ(opened->sample_rate, 48000u);
  }
  // The log spans all the cases, and only the "bluetooth" hint was given without finding a device,
  // hence one warning.
  std::size_t warnings = 0;
  for (const auto& line : logs.lines())
    if (line.find("No configured input device matched; using system default") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
}

// Each script fails at a later step than the one before: finding the default device, reading its
// config, accepting its sample format, building the stream. The device's own text follows a prefix
// naming the step, and no attempt may leave a capture stream open.
TEST_F(MicOpening, Failures) {
  auto broken_config = device("a", "Mic");
  broken_config.config_error = "device busy";
  auto broken_open = device("a", "Mic");
  broken_open.open_error = "device gone";
  struct Case {
    const char* name;
    FakeAudioEndpoints::Script script;
    std::string error;
  };
  const Case cases[] = {
      {"no default", {{device("a", "Mic")}, {}, std::nullopt, std::nullopt, {}}, "no default input device"},
      {"config", {{broken_config}, {}, "a", std::nullopt, {}}, "default input config: device busy"},
      {"i32 samples",
       {{device("a", "Mic", SampleFormat::i32)}, {}, "a", std::nullopt, {}},
       "unsupported mic sample format: i32"},
      {"build", {{broken_open}, {}, "a", std::nullopt, {}}, "build input stream: device gone"},
  };
  for (const auto& c : cases) {
    auto opened = open(c.script, std::nullopt);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.error) << c.name;
    EXPECT_EQ(endpoints_->open_capture_streams(), 0u) << c.name;
  }
}

// The hint calls for the device list, but the list is only needed for matching. Its failure is
// logged as a warning and the default device is opened.
TEST_F(MicOpening, EnumerationFailureFallsBackToDefault) {
  test_support::LogCapture logs;
  auto opened = open({{device("a", "Mic")}, {}, "a", std::nullopt, "enumeration broke"}, "usb");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(logs.contains(
      "WARN nuvel_runtime::agent::audio_in - input device enumeration failed: enumeration broke"));
}

TEST_F(MicOpening, DeviceNamesNeverReachTheLog) {
  test_support::LogCapture logs;
  const FakeAudioEndpoints::Script script{
      {device("a", "Alice's AirPods"), device("b", "Conference Speakerphone")}, {}, "a", std::nullopt, {}};
  ASSERT_TRUE(open(script, "speakerphone"));
  // Held in a variable so that the stream is still open when it is made to fail; the input opened
  // just before lived for its own statement only.
  auto running = open(script, "nothing-like-it");
  ASSERT_TRUE(running);
  endpoints_->fail_capture("stream broke");
  // Without this check an empty log would pass the search below without testing anything.
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_TRUE(logs.contains("Input device: " + agent::redacted_device_label("Alice's AirPods")));
  EXPECT_TRUE(logs.contains("ERROR nuvel_runtime::agent::audio_in - mic stream error: stream broke"));
  for (const auto& line : logs.lines()) {
    // The configured hint is kept out of the log as well as the device names. The search respects
    // case, so both spellings are listed.
    for (const char* secret : {"AirPods", "Speakerphone", "speakerphone", "nothing-like-it"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace nuvel::runtime::audio_in
