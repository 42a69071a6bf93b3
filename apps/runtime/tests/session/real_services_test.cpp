// The voice session's adapters over the real services: the speech output playing on a null sink of the
// test sound server, the local speech start refusing a microphone it cannot take samples from, the vision
// capture with devices that fail, and the frame fitting re-encoding a real JPEG.
#include "agent/session/websocket_session/real_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "agent/vision/image_codec.hpp"
#include "audio_test_support.hpp"
#include "doubles/agent/session/websocket_session/fake_services.hpp"
#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

using namespace std::chrono_literals;

// Upper bound for the polling loop below, which leaves as soon as playback completes. It costs
// time only when the completion never arrives.
constexpr auto kGiveUp = 15s;

// Gives the awaitable an io_context of its own. `run()` returns when the coroutine has finished
// and no work is left, so the future is ready by then, and `get()` hands over the value or
// rethrows what the coroutine threw.
template <class T>
T run_awaitable(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context io(1);
  auto done = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(RealSpeechOutput, AStreamPlaysOnTheSpeakerAndReportsItsCompletion) {
  NUVEL_REQUIRE_PULSE();
  // The sink gets the rate and channel count that the stream below is begun with.
  test_support::TestSink sink;
  ASSERT_TRUE(sink.load(24000, 1));
  // The output takes the sending end. The receiving end stays here so that the last check can see
  // whether played audio was passed on.
  auto [played, reference] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  auto output = start_real_speech_output(
      std::move(played), audio_out::OutputDevices{platform::audio::system_audio_endpoints(), sink.description,
                                                  [] { return std::chrono::steady_clock::now(); }});
  ASSERT_TRUE(output) << output.error().message;
  SpeechOutput& speaker = **output;

  EXPECT_FALSE(speaker.active_stream());
  ASSERT_TRUE(speaker.begin_stream("turn-1", 24000, 1));
  auto active = speaker.active_stream();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->turn_id, "turn-1");
  // 48,000 samples are two seconds of mono sound at 24,000 samples a second, well above the 6,000
  // sent here.
  EXPECT_EQ(active->bound_samples, 48000u);

  // A quarter of a second, reserved on the stream's counter as the session's delivery does.
  std::vector<std::int16_t> samples(6000);
  // Values run from 1 to 12,000: none is silence, and all fit a signed 16-bit sample.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(1 + (i * 37) % 12000);
  // The count goes up before the samples are handed over, because playback takes it down again and
  // an unsigned counter lowered first would wrap. It also has to read the size before the next
  // line moves the vector away.
  active->queued_samples->fetch_add(samples.size());
  ASSERT_TRUE(speaker.send_pcm(PcmCommand{"turn-1", std::move(samples), active->queued_samples}));
  ASSERT_TRUE(speaker.finish_stream("turn-1"));

  std::vector<PlaybackEvent::Kind> kinds;
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  // `back()` on an empty vector is undefined, so emptiness is tested first.
  while (std::chrono::steady_clock::now() < deadline &&
         (kinds.empty() || kinds.back() != PlaybackEvent::Kind::playback_complete)) {
    while (auto event = speaker.try_recv_event()) {
      EXPECT_EQ(event->turn_id, "turn-1");
      kinds.push_back(event->kind);
    }
    std::this_thread::sleep_for(5ms);
  }
  // The comparison is exact, so an underrun between the two events fails the test as well.
  EXPECT_EQ(kinds, (std::vector<PlaybackEvent::Kind>{PlaybackEvent::Kind::first_audible,
                                                     PlaybackEvent::Kind::playback_complete}));
  EXPECT_EQ(active->queued_samples->load(), 0u) << "every sample played";
  EXPECT_TRUE(reference.try_receive()) << "what played reaches the echo canceller's reference";
}

// The output itself starts without complaint; a sample rate of zero is turned down later, by
// `begin_stream`.
TEST(RealSpeechOutput, InvalidStreamParametersAreRefused) {
  auto [played, reference] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  auto output = start_real_speech_output(std::move(played));
  ASSERT_TRUE(output) << output.error().message;
  auto begun = (*output)->begin_stream("turn-1", 0, 1);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message, "invalid PCM stream parameters");
}

// The io_context is never run, so the refusal has to come back from the start call itself and not
// from a task it posts.
TEST(RealLocalSpeech, OnlyAnOpenedCaptureDeviceFeedsLocalSpeech) {
  boost::asio::io_context io(1);
  fakes::FakeMicrophone microphone;
  auto [played, reference] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  auto started = start_real_local_speech(io.get_executor(), agent_host::AgentSettings{}, microphone, false,
                                         std::move(reference));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "microphone is not a capture device or was already handed to local speech");
}

TEST(RealVisionCapture, AFailedSourceLeavesNothingOpen) {
  vision::CaptureDevices devices;
  devices.screen = []() -> Result<std::unique_ptr<platform::screen::ScreenSource>> {
    return fail("no display");
  };
  auto capture = create_real_vision_capture(std::move(devices));

  auto opened = run_awaitable(capture->ensure_source(vision_control::VisionSource::screen));
  ASSERT_FALSE(opened);
  // `rfind` with position 0 can match only at the beginning, which makes this a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(opened.error().message.rfind("screen capture unavailable: ", 0), 0u) << opened.error().message;
  // Runs on a second io_context, so the capture object has to work across separate event loops.
  // After the failed open it must report that nothing is open.
  auto frame = run_awaitable(capture->capture(vision_control::VisionSource::screen));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, "screen worker stopped: not open");
  EXPECT_EQ(capture->release_source(), std::nullopt);
}

TEST(RealFrameFitting, AnOversizedFrameIsReEncodedWithinTheLimit) {
  const std::string small = fakes::small_jpeg();
  // A frame already under the limit comes back byte for byte, without a lossy second encoding.
  auto kept = fit_real_frame(VisionFrame{small, 32, 24}, 1'000'000);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->jpeg, small);

  // Noise at full quality: far beyond the limit, and only a real re-encoding brings it under.
  constexpr std::uint32_t kWidth = 1600;
  constexpr std::uint32_t kHeight = 1200;
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3);
  std::uint32_t state = 12345;
  for (auto& pixel : pixels) {
    // A linear congruential step that wraps modulo 2^32. The fixed seed gives the same picture on
    // every run, and the top byte is used because the low bits of such a generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    pixel = static_cast<std::uint8_t>(state >> 24);
  }
  auto large = vision::encode_jpeg(pixels.data(), kWidth, kHeight, 3, 100);
  ASSERT_TRUE(large) << large.error().message;
  // Guards the premise: a smaller JPEG would be returned as it is, and the checks below would say
  // nothing about re-encoding.
  ASSERT_GT(large->size(), 1'000'000u);
  auto fitted = fit_real_frame(VisionFrame{*large, kWidth, kHeight}, 1'000'000);
  ASSERT_TRUE(fitted) << fitted.error().message;
  EXPECT_LE(fitted->jpeg.size(), 1'000'000u);
  EXPECT_LT(fitted->width, kWidth);
  // Cross-multiplying compares the ratios without division. For example, 800 by 600 gives 800 *
  // 1200 = 600 * 1600 = 960,000.
  EXPECT_EQ(fitted->width * kHeight, fitted->height * kWidth) << "the picture keeps its shape";
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
