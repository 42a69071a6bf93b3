/*
 * Runs the voice processing loop from start-up to the last message. Queue order matters: a mode or
 * phase message acts on the echo stage before the audio queued behind it is cleaned. Messages then
 * go on to the segmenter, and an utterance it finishes is stamped with a new generation and sent
 * to recognition.
 */
#include "agent/speech/local_speech/vad_thread.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <thread>

#include "agent/speech/local_speech/echo_stage.hpp"
#include "agent/speech/local_speech/segmenter.hpp"
#include "agent/speech/local_speech/silero_vad.hpp"

namespace nuvel::runtime::local_speech {
namespace {

// The send result is ignored because the callers end the thread right after, whether or not the
// event was taken.
void send_error(const util::Sender<LocalSpeechEvent>& events, std::string message) {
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
    // The comparison needs the segmenter's old mode, so it must come before process_vad_frame
    // receives the message. A SetMode that repeats the current mode leaves the streams alone.
    if (const auto* mode = std::get_if<speech_input::SetMode>(&*message);
        mode && mode->open_mic != segmenter.open_mic) {
      echo.restart_streams();
    } else if (const auto* phase = std::get_if<speech_input::Phase>(&*message);
               phase && phase->phase == TurnPhase::ReplyAudio) {
      // Every reply starts the canceller on audio it has not heard: the check learns its echo afresh.
      echo.start_reply();
    } else if (auto* audio = std::get_if<speech_input::Audio>(&*message)) {
      if (!segmenter.open_mic) {
        // Push-to-talk audio goes on unchanged, but the reference is still emptied so that it
        // cannot pile up and later be paired with unrelated microphone audio.
        echo.discard_reference();
      } else {
        auto cleaned = echo.process(audio->samples, audio->heard_at);
        if (!cleaned) {
          send_error(inputs.events, cleaned.error().message);
          return;
        }
        // Samples and marks are replaced together, since the marks count one per sample.
        audio->samples = std::move(cleaned->samples);
        audio->echo = std::move(cleaned->echo);
      }
    }
    // The message is moved from here, so the pointers taken into it above must not be used
    // afterwards.
    auto finished = process_vad_frame(segmenter, std::move(*message), *vad, inputs.events, generation);
    if (!finished) continue;
    Utterance utterance;
    utterance.samples = std::move(finished->samples);
    utterance.trailing_silence = finished->trailing_silence;
    // fetch_add returns the old value, so adding 1 gives the utterance the counter's new value:
    // from 4, the counter and the utterance both get 5, and a result still carrying 4 is obsolete.
    utterance.generation = generation.fetch_add(1) + 1;
    segmenter.phase = TurnPhase::Transcribing;
    if (!inputs.utterances.send(std::move(utterance))) return;
  }
}

Result<void> spawn_vad_thread(VadThreadInputs inputs) {
  auto thread = util::start_named_thread(
      kVadSystemThreadName, [inputs = std::move(inputs)]() mutable { vad_thread(std::move(inputs)); });
  if (!thread) return thread.error();
  thread->detach();
  return {};
}

}  // namespace nuvel::runtime::local_speech
