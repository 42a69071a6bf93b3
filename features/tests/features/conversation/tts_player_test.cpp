// The voice reply player: the meter's arithmetic, request ids, playback through a scripted sound system
// (the test pulls the samples, so every step is ordered by the test) with the speaker choice and its
// fallbacks, superseded and damaged replies, shutting down, and a WAV reply from the test backend played
// on the test sound server.
#include "features/conversation/tts_player.hpp"

#include <gmock/gmock.h>
#include <sys/syscall.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "features/conversation/voice_cache.hpp"
#include "testing/log_capture.hpp"
#include "testing/signed_in_fixture.hpp"
#include "testing/wav_files.hpp"

namespace nuvel::conversation {
namespace {

using nuvel::testing::mode_of;
using nuvel::testing::tone;
using nuvel::testing::wav_bytes;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::audio::FakeAudioEndpoints;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(MouthMeter, WindowsOfTwentyMillisecondsDriveTheSmoothedLevel) {
  EXPECT_EQ(MouthMeter::window_for(24000, 1), 480u);
  EXPECT_EQ(MouthMeter::window_for(48000, 2), 1920u);
  EXPECT_EQ(MouthMeter::window_for(10, 1), 1u);

  // A window of constant samples has that sample as its rms: 0.059 of full scale gives target 0.5.
  MouthMeter meter;
  meter.window = 480;
  const auto sample = static_cast<std::int16_t>(std::lround(0.059 * 32767.0));
  std::vector<float> levels;
  for (int window = 0; window < 2; ++window) {
    for (int i = 0; i < 480; ++i) {
      if (auto level = meter.take(i % 2 ? sample : static_cast<std::int16_t>(-sample)))
        levels.push_back(*level);
    }
  }
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0], 0.36f, 1e-4);
  EXPECT_NEAR(levels[1], 0.4608f, 1e-4);

  // Silence halves the distance each window; loud audio approaches 1 with 0.72.
  MouthMeter loud;
  loud.window = 1;
  EXPECT_FLOAT_EQ(*loud.take(32767), 0.72f);
  EXPECT_FLOAT_EQ(*loud.take(0), 0.36f);
  EXPECT_FLOAT_EQ(*loud.take(100), 0.18f);
}

TEST(RequestIds, WrapToOneNeverZero) {
  EXPECT_EQ(next_request_id(0), 1u);
  EXPECT_EQ(next_request_id(41), 42u);
  EXPECT_EQ(next_request_id(std::numeric_limits<std::uint64_t>::max()), 1u);
}

class TtsPlayerTest : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    platform::audio::FakeDevice speakers;
    speakers.info = {"speakers", "Speakers"};
    speakers.config = {24000, 1, platform::audio::SampleFormat::i16};
    platform::audio::FakeDevice headset = speakers;
    headset.info = {"headset", "USB Headset"};
    script_.outputs = {speakers, headset};
    script_.default_output_id = "speakers";
    fake_ = std::make_shared<FakeAudioEndpoints>(script_);
    player_ = start_player(
        [fake = fake_] { return std::static_pointer_cast<platform::audio::AudioEndpoints>(fake); });
  }
  void TearDown() override { (void)shutdown_player(player_); }

  // A reply written into the voice folder, as the download leaves it.
  fs::path cached(const std::string& bytes, const std::string& name = "voice-test.wav") {
    auto folder = conversation::voice_cache_dir(voice_root());
    EXPECT_TRUE(folder);
    nuvel::testing::write_text(*folder / name, bytes);
    return *folder / name;
  }
  TtsStatus status() { return status_snapshot(player_); }
  // Pulls the playback in 20 ms blocks until the player is idle again; the highest mouth value seen.
  float play_out() {
    float highest = 0;
    EXPECT_TRUE(wait_for([&] {
      fake_->pull_playback(480);
      highest = std::max(highest, status().mouth_open);
      return status().state == TtsState::idle;
    }));
    return highest;
  }

  FakeAudioEndpoints::Script script_;
  std::shared_ptr<FakeAudioEndpoints> fake_;
  TtsPlayer player_;
};

TEST_F(TtsPlayerTest, AReplyGoesFromLoadingThroughPlayingToIdleAndItsFileGoes) {
  EXPECT_EQ(status(), TtsStatus{});
  auto id = begin_request(player_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(status().state, TtsState::loading);
  const fs::path file = cached(wav_bytes(24000, 1, tone(24000 / 5, 0.5)));
  ASSERT_TRUE(play_downloaded(player_, *id, voice_root(), file, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::playing; }));
  EXPECT_EQ(fake_->last_playback_format(), (std::pair<std::uint32_t, std::uint16_t>{24000, 1}));
  EXPECT_GT(play_out(), 0.3f);
  EXPECT_EQ(status().mouth_open, 0.0f);
  EXPECT_FALSE(status().message);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(file); }));
  EXPECT_EQ(fake_->opened_device_ids(), std::vector<std::string>{"speakers"});
}

TEST_F(TtsPlayerTest, ANewerRequestSupersedesTheFirstWhoseFileIsDeletedUnplayed) {
  const std::uint64_t first = *begin_request(player_);
  const std::uint64_t second = *begin_request(player_);
  const fs::path first_file = cached(wav_bytes(24000, 1, tone(2400, 0.5)), "first.wav");
  auto late = play_downloaded(player_, first, voice_root(), first_file, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kSuperseded);
  EXPECT_FALSE(fs::exists(first_file));
  EXPECT_EQ(status().state, TtsState::loading);
  EXPECT_EQ(status().request_id, second);
  EXPECT_EQ(cancel_request(player_, first).value(), std::nullopt);
  EXPECT_EQ(status().state, TtsState::loading);

  ASSERT_TRUE(play_downloaded(player_, second, voice_root(), cached(wav_bytes(24000, 1, tone(2400, 0.5))),
                              std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::playing; }));
  auto stopped = stop_playback(player_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, TtsState::idle);
  // The meter publishes nothing after the stop.
  fake_->pull_playback(480);
  EXPECT_EQ(status().mouth_open, 0.0f);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(voice_folder() / "voice-test.wav"); }));
  EXPECT_EQ(status().state, TtsState::idle);
}

TEST_F(TtsPlayerTest, SpeakerChoiceAndItsFallbacks) {
  auto capture = std::make_shared<nuvel::testing::LogCapture>("nuvel_core::features::conversation::tts");
  logging::install_logger(capture, logging::LogLevel::trace);
  struct Case {
    const char* name;
    std::optional<std::string> speaker;
    std::string open_error;  // of the headset
    const char* opened;
    std::optional<std::string> warning;
  } cases[] = {
      {"case of A to Z and surrounding blanks", "  usb HEADSET ", "", "headset", std::nullopt},
      {"blank speaker", "   ", "", "speakers", std::nullopt},
      {"no such speaker", "Hifi", "", "speakers",
       "Configured speaker is unavailable; falling back to the default output"},
      {"a speaker that will not open", "USB Headset", "busy", "speakers",
       "Configured speaker could not open; falling back to the default output: busy"},
  };
  for (const Case& c : cases) {
    FakeAudioEndpoints::Script script = script_;
    script.outputs[1].open_error = c.open_error;
    fake_->set_script(script);
    const std::uint64_t id = *begin_request(player_);
    const std::size_t opened_before = fake_->opened_device_ids().size();
    ASSERT_TRUE(
        play_downloaded(player_, id, voice_root(), cached(wav_bytes(24000, 1, tone(960, 0.3))), c.speaker));
    ASSERT_TRUE(wait_for([&] { return status().state == TtsState::playing; })) << c.name;
    EXPECT_EQ(fake_->opened_device_ids().back(), c.opened) << c.name;
    EXPECT_GT(fake_->opened_device_ids().size(), opened_before);
    play_out();
    auto records = capture->take();
    if (c.warning) {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].message, *c.warning);
      EXPECT_EQ(records[0].level, logging::LogLevel::warn);
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
  logging::install_logger(nullptr, logging::LogLevel::off);
}

TEST_F(TtsPlayerTest, AudioThatCannotBePlayedFailsTheRequestAndItsFileGoes) {
  const std::uint64_t id = *begin_request(player_);
  const fs::path junk = cached("this is no audio at all", "junk.mp3");
  ASSERT_TRUE(play_downloaded(player_, id, voice_root(), junk, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::failed; }));
  EXPECT_THAT(status().message.value_or(""), HasSubstr("Could not decode voice audio: "));
  EXPECT_FALSE(fs::exists(junk));

  // No default output: the request fails with the output's text.
  FakeAudioEndpoints::Script silent = script_;
  silent.default_output_id.reset();
  fake_->set_script(silent);
  const std::uint64_t next = *begin_request(player_);
  EXPECT_EQ(status().message, std::nullopt);
  ASSERT_TRUE(play_downloaded(player_, next, voice_root(), cached(wav_bytes(24000, 1, tone(480, 0.3))),
                              std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::failed; }));
  EXPECT_THAT(status().message.value_or(""), HasSubstr("Could not open the default voice output: "));
}

TEST_F(TtsPlayerTest, AFileCutShortEndsInIdleWithoutAMessage) {
  const std::uint64_t id = *begin_request(player_);
  std::string bytes = wav_bytes(24000, 1, tone(2400, 0.5), 48000 * 4);
  const fs::path file = cached(bytes);
  ASSERT_TRUE(play_downloaded(player_, id, voice_root(), file, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::playing; }));
  play_out();
  EXPECT_FALSE(status().message);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(file); }));
}

// What the worker thread is blocked in, from /proc: the system call's number and arguments, or nothing
// while it runs (or when it cannot be found).
std::optional<std::vector<std::string>> worker_system_call() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != kWorkerThreadName.c_str()) continue;
    std::ifstream call(task.path() / "syscall");
    std::string line;
    std::getline(call, line);
    std::istringstream fields(line);
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    if (values.size() < 5) return std::nullopt;  // "running", or nothing readable
    return values;
  }
  return std::nullopt;
}

// The worker with nothing to play sleeps in a futex wait without a deadline, so it never wakes to poll.
bool worker_sleeps_without_deadline() {
  std::optional<std::vector<std::string>> call;
  const bool blocked = wait_for([&] {
    call = worker_system_call();
    return call && (*call)[0] == std::to_string(SYS_futex);
  });
  return blocked && (*call)[4] == "0x0";  // the fourth argument: the timeout
}

TEST_F(TtsPlayerTest, AnIdleWorkerSleepsUntilACommandComesAndAfterItsReplyAgain) {
  EXPECT_TRUE(worker_sleeps_without_deadline()) << "before any reply";
  auto id = begin_request(player_);
  ASSERT_TRUE(id);
  const fs::path file = cached(wav_bytes(24000, 1, tone(24000 / 10, 0.5)));
  ASSERT_TRUE(play_downloaded(player_, *id, voice_root(), file, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return status().state == TtsState::playing; }));
  (void)play_out();
  EXPECT_TRUE(worker_sleeps_without_deadline()) << "after the reply ended";
}

TEST_F(TtsPlayerTest, AfterShutdownTheWorkerIsGone) {
  EXPECT_TRUE(shutdown_player(player_));
  EXPECT_EQ(begin_request(player_).error().message, kWorkerDisconnected);
  EXPECT_EQ(status().state, TtsState::failed);
  EXPECT_EQ(status().message, std::string(kWorkerDisconnected));
  const fs::path file = cached(wav_bytes(24000, 1, tone(480, 0.3)));
  EXPECT_EQ(play_downloaded(player_, status().request_id, voice_root(), file, std::nullopt).error().message,
            kWorkerDisconnected);
  EXPECT_FALSE(fs::exists(file));
}

// A WAV reply downloaded from the test backend, played on the test sound server's speaker.
TEST_F(TtsPlayerTest, AWavReplyFromTheBackendPlaysOnTheSoundServer) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test sound server (scripts/with-test-services.sh)";
  TtsPlayer real = start_player();
  const std::string wav = wav_bytes(24000, 1, tone(24000 * 3 / 10, 0.5));
  reply("GET", "/media/reply.wav", 200, wav, "audio/wav");
  auto id = begin_request(real);
  ASSERT_TRUE(id);
  auto downloaded = run(conversation::download_voice_audio("/media/reply.wav", voice_root()));
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(mode_of(downloaded->path), 0600u);
  EXPECT_EQ(mode_of(voice_folder()), 0700u);
  ASSERT_TRUE(play_downloaded(real, *id, voice_root(), downloaded->path, "NuvelTestSpeaker"));
  float highest = 0;
  bool played = false;
  ASSERT_TRUE(wait_for(
      [&] {
        const TtsStatus now = status_snapshot(real);
        if (now.state == TtsState::playing) played = true;
        highest = std::max(highest, now.mouth_open);
        return played && now.state == TtsState::idle;
      },
      15s))
      << status_snapshot(real).message.value_or("");
  EXPECT_GT(highest, 0.0f);
  EXPECT_FALSE(status_snapshot(real).message);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(downloaded->path); }));
  EXPECT_TRUE(shutdown_player(real));
}

}  // namespace
}  // namespace nuvel::conversation
