// Views of fakes that a test keeps: the session owns what its factories return, and these hand it the
// scripted speech, the speech output and the vision capture while the test goes on holding and driving them.
//
// Threading: as the fakes they forward to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/session/websocket_session/session_services.hpp"
#include "doubles/agent/session/websocket_session/fake_services.hpp"

namespace nuvel::runtime::websocket_session::fakes {

// Holds a share of the ScriptedSpeech, so when the session destroys this object it gives up one
// reference and the test's own pointer stays valid. The pointer must not be null, because each
// call goes through it unchecked.
class SharedSpeech final : public LocalSpeechPipeline {
 public:
  explicit SharedSpeech(std::shared_ptr<ScriptedSpeech> fake) : fake_(std::move(fake)) {}
  // Returns the fake's own receiver by reference, so an event taken here is gone for anyone else
  // reading the same receiver.
  util::Receiver<local_speech::LocalSpeechEvent>& events() override { return fake_->events(); }
  void assistant_audio(std::uint8_t stage, bool audible) override { fake_->assistant_audio(stage, audible); }
  void microphone_mode(bool open) override { fake_->microphone_mode(open); }

 private:
  std::shared_ptr<ScriptedSpeech> fake_;
};

// Keeps no stream state of its own: results and errors come back from the fake unchanged, so a
// failure set up there reaches the session as it is.
class SharedOutput final : public SpeechOutput {
 public:
  explicit SharedOutput(std::shared_ptr<FakeSpeechOutput> fake) : fake_(std::move(fake)) {}
  Result<void> begin_stream(std::string_view name, std::uint32_t rate, std::uint16_t channels) override {
    return fake_->begin_stream(name, rate, channels);
  }
  Result<void> finish_stream(std::string_view name) override { return fake_->finish_stream(name); }
  Result<void> stop_stream(std::string_view name) override { return fake_->stop_stream(name); }
  std::optional<PlaybackEvent> try_recv_event() override { return fake_->try_recv_event(); }
  LevelMeter level_meter() override { return fake_->level_meter(); }
  std::optional<ActiveStream> active_stream() override { return fake_->active_stream(); }
  // The command is taken by value and moved on, leaving nothing of it in this wrapper.
  Result<void> send_pcm(PcmCommand command) override { return fake_->send_pcm(std::move(command)); }

 private:
  std::shared_ptr<FakeSpeechOutput> fake_;
};

class SharedVision final : public VisionCapture {
 public:
  explicit SharedVision(std::shared_ptr<FakeVisionCapture> fake) : fake_(std::move(fake)) {}
  // An asio awaitable starts only when awaited, so the fake sees no call before then. The
  // coroutine reads fake_ through this object, which must therefore outlive the wait; source is
  // held by value in the coroutine's frame.
  boost::asio::awaitable<Result<void>> ensure_source(vision_control::VisionSource source) override {
    co_return co_await fake_->ensure_source(source);
  }
  boost::asio::awaitable<Result<VisionFrame>> capture(vision_control::VisionSource source) override {
    co_return co_await fake_->capture(source);
  }
  std::optional<vision_control::VisionSource> release_source() override { return fake_->release_source(); }
  bool activity_idle_expired() override { return fake_->activity_idle_expired(); }
  void touch_activity() override { fake_->touch_activity(); }

 private:
  std::shared_ptr<FakeVisionCapture> fake_;
};

}  // namespace nuvel::runtime::websocket_session::fakes
