#include "agent/audio/echo_canceller.hpp"

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>
#include <string_view>

namespace nuvel::runtime::audio {
namespace {

using webrtc::AudioProcessing;

std::string_view error_name(int code) {
  switch (code) {
    case AudioProcessing::kUnspecifiedError:
      return "unspecified error";
    case AudioProcessing::kCreationFailedError:
      return "creation failed";
    case AudioProcessing::kUnsupportedComponentError:
      return "unsupported component";
    case AudioProcessing::kUnsupportedFunctionError:
      return "unsupported function";
    case AudioProcessing::kNullPointerError:
      return "null pointer";
    case AudioProcessing::kBadParameterError:
      return "bad parameter";
    case AudioProcessing::kBadSampleRateError:
      return "bad sample rate";
    case AudioProcessing::kBadDataLengthError:
      return "bad data length";
    case AudioProcessing::kBadNumberChannelsError:
      return "bad number of channels";
    case AudioProcessing::kFileError:
      return "file error";
    case AudioProcessing::kStreamParameterNotSetError:
      return "stream parameter not set";
    case AudioProcessing::kNotEnabledError:
      return "not enabled";
    default:
      return "error";
  }
}

Result<void> check(std::string_view step, int code) {
  // The bad-stream-parameter code is a warning: the library clamps the value and goes on.
  if (code == AudioProcessing::kNoError || code == AudioProcessing::kBadStreamParameterWarning) return {};
  return fail(fmt::format("{}: {} ({})", step, error_name(code), code));
}

// The delay reported with every capture frame until the caller has measured one: the echo stage hands the
// reference in step with the microphone by the time each was heard.
constexpr int kReportedDelayMs = 0;

class WebRtcEchoCanceller final : public EchoCanceller {
 public:
  WebRtcEchoCanceller(std::unique_ptr<AudioProcessing> apm, std::unique_ptr<AudioProcessing> gain)
      : apm_(std::move(apm)), gain_(std::move(gain)) {}

  Result<void> handle_render_frame(std::span<const float, kEchoFrameSamples> far_end) override {
    std::array<float, kEchoFrameSamples> unused{};
    const float* source[] = {far_end.data()};
    float* destination[] = {unused.data()};
    return check("render frame", apm_->ProcessReverseStream(source, stream_, stream_, destination));
  }

  Result<void> process_capture_frame(std::span<const float, kEchoFrameSamples> near_end,
                                     bool /*level_changed*/,
                                     std::span<float, kEchoFrameSamples> cleaned) override {
    if (auto delay = check("stream delay", apm_->set_stream_delay_ms(delay_ms_)); !delay) return delay;
    const float* source[] = {near_end.data()};
    float* destination[] = {residual_.data()};
    if (auto r = check("capture frame", apm_->ProcessStream(source, stream_, stream_, destination)); !r) return r;
    const float* residual[] = {residual_.data()};
    float* gained[] = {cleaned.data()};
    return check("gain control", gain_->ProcessStream(residual, stream_, stream_, gained));
  }

  const std::array<float, kEchoFrameSamples>* residual() const override { return &residual_; }
  void set_echo_delay_ms(int delay_ms) override { delay_ms_ = delay_ms; }

 private:
  std::unique_ptr<AudioProcessing> apm_;
  // The gain control alone: the double-talk check judges the residual before it.
  std::unique_ptr<AudioProcessing> gain_;
  std::array<float, kEchoFrameSamples> residual_{};
  int delay_ms_ = kReportedDelayMs;
  const webrtc::StreamConfig stream_{static_cast<int>(kEchoSampleRate), 1, false};
};

}  // namespace

Result<std::unique_ptr<EchoCanceller>> create_echo_canceller() {
  webrtc::Config config;
  // The longer filter covers desktop audio paths, whose echo spreads over tens of milliseconds. The
  // canceller's own delay estimate is off: the echo stage aligns the reference by time and reports the
  // delay it measured, and with the estimate on, replies the canceller had converged on lost their
  // enhancement for several frames at a time, seconds in, which passed for the user.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  // The experimental gain control steers an analog microphone volume, which the runtime does not own.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(config));
  if (!apm) return fail("audio processing could not be created");

  webrtc::ProcessingConfig processing;
  for (auto& stream : processing.streams)
    stream = webrtc::StreamConfig(static_cast<int>(kEchoSampleRate), 1, false);
  if (auto r = check("initialize", apm->Initialize(processing)); !r) return r.error();
  if (auto r = check("high-pass filter", apm->high_pass_filter()->Enable(true)); !r) return r.error();
  auto* aec = apm->echo_cancellation();
  if (auto r = check("echo suppression level",
                     aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression));
      !r) {
    return r.error();
  }
  if (auto r = check("echo cancellation", aec->Enable(true)); !r) return r.error();
  auto* noise = apm->noise_suppression();
  if (auto r = check("noise suppression level", noise->set_level(webrtc::NoiseSuppression::kModerate)); !r) {
    return r.error();
  }
  if (auto r = check("noise suppression", noise->Enable(true)); !r) return r.error();

  std::unique_ptr<AudioProcessing> gain_apm(AudioProcessing::Create(config));
  if (!gain_apm) return fail("audio processing could not be created");
  if (auto r = check("initialize", gain_apm->Initialize(processing)); !r) return r.error();
  auto* gain = gain_apm->gain_control();
  if (auto r = check("gain control mode", gain->set_mode(webrtc::GainControl::kAdaptiveDigital)); !r)
    return r.error();
  if (auto r = check("gain control", gain->Enable(true)); !r) return r.error();
  return std::unique_ptr<EchoCanceller>(
      std::make_unique<WebRtcEchoCanceller>(std::move(apm), std::move(gain_apm)));
}

}  // namespace nuvel::runtime::audio
