/*
 * Runs a voice processing loop with its own echo stage. Far-end chunks are cut into 10 ms blocks,
 * converted to the canceller's format and fed to it ahead of the microphone frames, while a count
 * of unmatched render frames keeps the two streams in step. Cleaned audio goes to the segmenter,
 * and finished utterances leave with a new generation. A mode change replaces the canceller, and a
 * canceller failure ends the loop.
 */
#include "agent/speech/vad_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>
#include <thread>

#include "agent/speech/resample.hpp"
#include "agent/speech/sample_format.hpp"
#include "agent/speech/segmenter.hpp"
#include "agent/speech/silero_vad.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using audio::kEchoFrameSamples;

// The canceller and what keeps the two streams in step: every capture frame is matched by one render
// frame, surplus render frames are counted and a missing one is made up with silence.
class EchoStage {
 public:
  // The stage owns the canceller but only refers to the receiver, which must outlive it. In
  // vad_thread the receiver lives in the parameter, which is destroyed after the local stage.
  EchoStage(std::unique_ptr<audio::EchoCanceller> canceller, agent::Receiver<audio::RenderChunk>& reference)
      : canceller_(std::move(canceller)), reference_(reference) {}

  // Drops the reference waiting and accumulated, as push-to-talk does not use the canceller.
  void discard_reference() {
    while (reference_.try_receive()) {
    }
    render_.clear();
    // The canceller has already taken the frames counted here. Forgetting them means the next
    // microphone frame is matched by new reference or by silence, not by old surplus.
    pending_render_frames_ = 0;
  }

  // The old canceller is destroyed before the new one is made. If making it fails, canceller_
  // stays null and process must not be called again; vad_thread returns in that case. The
  // remembered rate and channel count may stay, because a chunk in another format replaces them.
  Result<void> reset(const audio::EchoCancellerFactory& make_canceller) {
    discard_reference();
    capture_.clear();
    canceller_.reset();
    auto fresh = make_canceller();
    if (!fresh) return fail("echo canceller could not reset: " + fresh.error().message);
    canceller_ = std::move(*fresh);
    return {};
  }

  // The cleaned samples, a multiple of 160 (possibly none); the rest waits for the next call.
  Result<std::vector<std::int16_t>> process(const std::vector<std::int16_t>& samples) {
    // The waiting reference goes in first, so the canceller knows what was played before it sees
    // microphone audio that may hold its echo.
    if (auto r = take_reference(); !r) return r.error();
    capture_.insert(capture_.end(), samples.begin(), samples.end());
    std::vector<std::int16_t> cleaned;
    std::array<float, kEchoFrameSamples> in{};
    std::array<float, kEchoFrameSamples> out{};
    // With 160-sample frames, 500 samples give three cleaned frames and leave 20 waiting for the
    // next call.
    while (capture_.size() >= kEchoFrameSamples) {
      // Five render frames against three capture frames leave a surplus of two. If no reference
      // arrives before the next three capture frames, two use up that surplus and the third is
      // preceded by silence.
      if (pending_render_frames_ > 0) {
        --pending_render_frames_;
      } else {
        const std::array<float, kEchoFrameSamples> silence{};
        if (auto r = canceller_->handle_render_frame(silence); !r) {
          return fail("echo silence processing failed: " + r.error().message);
        }
      }
      for (std::size_t i = 0; i < kEchoFrameSamples; ++i) in[i] = sample_to_float(capture_[i]);
      capture_.erase(capture_.begin(), capture_.begin() + kEchoFrameSamples);
      if (auto r = canceller_->process_capture_frame(in, false, out); !r) {
        return fail("microphone echo processing failed: " + r.error().message);
      }
      for (const float x : out) cleaned.push_back(float_to_sample(x));
    }
    return cleaned;
  }

 private:
  Result<void> take_reference() {
    while (auto chunk = reference_.try_receive()) {
      // Leftover samples of the old format cannot share a block with the new one, so they are
      // dropped. The format starts as zeros, so the first real chunk also sets it here.
      if (chunk->sample_rate != rate_ || chunk->channels != channels_) {
        render_.clear();
        rate_ = chunk->sample_rate;
        channels_ = chunk->channels;
      }
      render_.insert(render_.end(), chunk->samples.begin(), chunk->samples.end());
      // One 10 ms block of the reference's own format.
      const std::size_t block = std::max<std::size_t>(channels_, 1) * std::max<std::size_t>(rate_ / 100, 1);
      // For 48 kHz stereo a block is 2 × 480 = 960 interleaved values. The lower bounds of 1
      // matter: a block of 0 would keep this loop running forever. A remainder shorter than a
      // block waits for the next chunk.
      while (render_.size() >= block) {
        const std::vector<std::int16_t> interleaved(render_.begin(),
                                                    render_.begin() + static_cast<std::ptrdiff_t>(block));
        render_.erase(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(block));
        std::vector<std::int16_t> frame =
            resample_i16(downmix_to_mono(interleaved, channels_), rate_, audio::kEchoSampleRate);
        // Pads or cuts whatever length the resampler returned to exactly one frame; a longer
        // result would make the transform below write past far_end.
        frame.resize(kEchoFrameSamples, 0);
        std::array<float, kEchoFrameSamples> far_end{};
        std::transform(frame.begin(), frame.end(), far_end.begin(), sample_to_float);
        if (auto r = canceller_->handle_render_frame(far_end); !r) {
          return fail("echo reference processing failed: " + r.error().message);
        }
        // Counted only once the canceller has accepted the frame, so the count never runs ahead of
        // what it was given.
        ++pending_render_frames_;
      }
    }
    return {};
  }

  std::unique_ptr<audio::EchoCanceller> canceller_;
  agent::Receiver<audio::RenderChunk>& reference_;
  // Interleaved reference samples in the format of rate_ and channels_; less than one block
  // remains after a successful take_reference.
  std::deque<std::int16_t> render_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::deque<std::int16_t> capture_;
  // Render frames the canceller has taken that no capture frame has matched yet; the surplus
  // carries over between calls of process.
  std::uint64_t pending_render_frames_ = 0;
};

void send_error(const agent::Sender<LocalSpeechEvent>& events, std::string message) {
  (void)events.send(local_speech_event::Error{std::move(message)});
}

}  // namespace

void vad_thread(VadThreadInputs inputs) {
  auto canceller = inputs.make_echo_canceller();
  if (!canceller) {
    (void)inputs.startup_report.send("echo canceller could not start: " + canceller.error().message);
    return;
  }
  auto vad = build_vad_session(inputs.vad_model_path, inputs.vad_threshold);
  if (!vad) {
    const std::string text = "Silero VAD failed to load: " + vad.error().text();
    send_error(inputs.events, text);
    (void)inputs.startup_report.send(text);
    return;
  }
  (void)inputs.startup_report.send(std::nullopt);

  EchoStage echo(std::move(*canceller), inputs.render_reference);
  Segmenter segmenter = Segmenter::create(inputs.tuning, inputs.open_mic);
  GenerationCounter& generation = *inputs.generation;

  while (auto message = inputs.processing_queue.receive()) {
    if (std::holds_alternative<speech_input::Shutdown>(*message)) break;
    // Must run before the segmenter sees the message, as the test compares against its previous
    // mode. Repeating the current mode does not rebuild the canceller.
    if (const auto* mode = std::get_if<speech_input::SetMode>(&*message);
        mode && mode->open_mic != segmenter.open_mic) {
      if (auto r = echo.reset(inputs.make_echo_canceller); !r) {
        send_error(inputs.events, r.error().message);
        return;
      }
    } else if (auto* audio = std::get_if<speech_input::Audio>(&*message)) {
      if (!segmenter.open_mic) {
        echo.discard_reference();
      } else {
        auto cleaned = echo.process(audio->samples);
        if (!cleaned) {
          send_error(inputs.events, cleaned.error().message);
          return;
        }
        audio->samples = std::move(*cleaned);
      }
    }
    auto finished = process_vad_frame(segmenter, std::move(*message), *vad, inputs.events, generation);
    if (!finished) continue;
    Utterance utterance;
    utterance.samples = std::move(finished->samples);
    utterance.trailing_silence = finished->trailing_silence;
    utterance.generation = generation.fetch_add(1) + 1;
    // Set before the send, so the segmenter is already in this phase when the next message is
    // read, however long the send takes.
    segmenter.phase = TurnPhase::Transcribing;
    if (!inputs.utterances.send(std::move(utterance))) return;
  }
}

// std::thread reports a failed start by throwing, which is turned into an error result here. The
// inputs have been moved into the closure by then, so a failed start loses them. Once detached,
// the thread cannot be joined and ends only when vad_thread returns.
Result<void> spawn_vad_thread(VadThreadInputs inputs) {
  try {
    std::thread thread([inputs = std::move(inputs)]() mutable {
      ::pthread_setname_np(::pthread_self(), kVadSystemThreadName);
      vad_thread(std::move(inputs));
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return {};
}

}  // namespace nuvel::runtime::local_speech
