/*
 * Turns finished utterances into transcript events, with a coroutine on the producing side and a
 * blocking thread on the other. The coroutine converts each utterance to a float request and
 * offers it to the queue; the thread loads the recogniser, announces it, and then takes requests
 * until the queue closes. Both sides carry the utterance's generation, which is compared with the
 * shared counter once inference is over, so only speech that is still current reaches the session.
 * Shutdown follows ownership: when the coroutine ends, its request sender goes with it, and that
 * ends the thread's loop.
 */
#include "agent/speech/local_speech/recognizer_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/speech/local_speech/sample_format.hpp"
#include "application/telemetry/telemetry.hpp"
#include "speech_recognizer/parakeet/parakeet.hpp"
#include "support/channel_coroutines.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::local_speech {
namespace {

using Clock = std::chrono::steady_clock;

// Adapts the Parakeet functions to the SpeechRecognizer interface and owns the loaded model. Only
// the text of a result is passed on, and errors go through unchanged.
class ParakeetRecognizer final : public SpeechRecognizer {
 public:
  explicit ParakeetRecognizer(speech_recognizer::ParakeetModel model) : model_(std::move(model)) {}

  speech_recognizer::TranscribeResult<std::string> transcribe(std::span<const float> samples) override {
    auto result = speech_recognizer::parakeet::transcribe(model_, samples, std::nullopt);
    if (!result) return result.error();
    return std::move(result->text);
  }

 private:
  speech_recognizer::ParakeetModel model_;
};

// Truncates rather than rounds: 1999.6 ms is logged as 1999.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Counts decoded code points, not bytes: a two-byte "é" adds one. The loop advances by the decoded
// length, so it relies on that length being at least 1.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += util::decode_utf8_at(text, pos).length;
  return count;
}

void send(const util::Sender<LocalSpeechEvent>& events, LocalSpeechEvent event) {
  (void)events.send(std::move(event));
}

// Sends at most one event per request: none when the request is out of date, otherwise a failure,
// an empty result or a transcript. The inference time is taken right after the call, so time spent
// blocked on the event queue is not part of it.
void transcribe_one(SpeechRecognizer& recognizer, TranscriptionRequest request,
                    const util::Sender<LocalSpeechEvent>& events, const GenerationCounter& generation) {
  logging::log_info(kLogTarget,
                    fmt::format("local_speech event=transcription_started generation={} duration_ms={}",
                                request.generation, whole_millis(request.audio_duration)));
  const auto started = Clock::now();
  auto text = recognizer.transcribe(request.samples);
  const auto inference = Clock::now() - started;
  request.samples = {};

  // Read after inference because the counter can move while the recogniser runs: a request of
  // generation 4 is discarded if the counter now says 5. The test comes before the error check, so
  // a stale failure is not reported to the session either.
  const std::uint64_t current = generation.load();
  if (current != request.generation) {
    logging::log_info(kLogTarget, fmt::format("local_speech event=transcription_discarded generation={} "
                                              "current_generation={} inference_ms={}",
                                              request.generation, current, whole_millis(inference)));
    return;
  }
  if (!text) {
    // One utterance that could not be transcribed says nothing about the next, so the worker goes on and
    // the session keeps listening.
    logging::log_warn(
        kLogTarget, fmt::format("local_speech event=transcription_failed generation={}", request.generation));
    send(events, local_speech_event::TranscriptFailed{"Speech transcription failed: " + text.error().text()});
    return;
  }
  // A view into *text, which must stay alive and unchanged until the Transcript below copies it.
  const std::string_view trimmed = util::trim_unicode_whitespace(*text);
  const double audio_seconds = std::chrono::duration<double>(request.audio_duration).count();
  if (trimmed.empty()) {
    telemetry::record_local_transcription(inference, 0.0, false);
    logging::log_warn(kLogTarget, fmt::format("local_speech event=transcript_empty duration_ms={}",
                                              whole_millis(request.audio_duration)));
    send(events, local_speech_event::TranscriptEmpty{});
    return;
  }
  const std::size_t chars = count_chars(trimmed);
  // Processing time per second of audio: 0.5 s of inference on 2 s of speech gives 0.25. The 0.001
  // s minimum keeps an empty recording from dividing by zero.
  const double factor = std::chrono::duration<double>(inference).count() / std::max(audio_seconds, 0.001);
  telemetry::record_local_transcription(inference, factor, true);
  // Calls the channel directly instead of the helper because the log line reports whether the
  // event was delivered.
  const bool delivered = events.send(
      local_speech_event::Transcript{std::string(trimmed), request.audio_duration, request.trailing_silence});
  logging::log_info(kLogTarget,
                    fmt::format("local_speech event=transcription_finished generation={} chars={} "
                                "inference_ms={} delivered={}",
                                request.generation, chars, whole_millis(inference), delivered));
}

}  // namespace

speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>> load_parakeet_recognizer(
    const std::filesystem::path& model_dir) {
  auto model = speech_recognizer::parakeet::load_model(model_dir, speech_recognizer::Quantization::int8);
  if (!model) return model.error();
  return std::unique_ptr<SpeechRecognizer>(std::make_unique<ParakeetRecognizer>(std::move(*model)));
}

// Leaves the utterance untouched and computes the duration from its sample count. The generation
// must be copied along, since the worker uses it to recognise outdated speech.
TranscriptionRequest make_request(const Utterance& utterance) {
  TranscriptionRequest request;
  request.samples.reserve(utterance.samples.size());
  for (const std::int16_t s : utterance.samples) request.samples.push_back(sample_to_float(s));
  request.audio_duration = audio_duration_of(utterance.samples.size());
  request.trailing_silence = utterance.trailing_silence;
  request.generation = utterance.generation;
  return request;
}

boost::asio::awaitable<void> forward_utterances(util::Receiver<Utterance> utterances,
                                                util::Sender<TranscriptionRequest> requests) {
  for (;;) {
    std::optional<Utterance> utterance = co_await util::async_receive(utterances);
    if (!utterance) break;
    const std::uint64_t generation = utterance->generation;
    // When the slot is taken, the new request is the one dropped and the waiting one stays. After
    // the worker has gone each utterance is still received and counted as "closed", so the
    // utterance channel keeps being emptied.
    const util::TrySendResult sent = requests.try_send(make_request(*utterance));
    if (sent == util::TrySendResult::sent) continue;
    telemetry::increment(telemetry::Counter::local_transcript_queue_drops);
    logging::log_warn(kLogTarget,
                      fmt::format("local_speech event=model_queue_drop generation={} reason={}", generation,
                                  sent == util::TrySendResult::full ? "full" : "closed"));
  }
}

// Loading happens on this thread, so the caller is not held up and one request can already wait in
// the slot meanwhile. Returning destroys the inputs: the request queue loses its receiver, so
// later offers are refused, and the worker's event sender is released.
void parakeet_worker(WorkerInputs inputs) {
  const auto started = Clock::now();
  auto recognizer = inputs.load_recognizer(inputs.model_dir);
  // Recorded for failed loads as well, with the outcome as the second argument.
  telemetry::record_local_model_load(Clock::now() - started, recognizer.has_value());
  if (!recognizer) {
    send(inputs.events,
         local_speech_event::Error{"Parakeet model failed to load: " + recognizer.error().text()});
    return;
  }
  send(inputs.events, local_speech_event::ModelReady{});
  // Yields nothing once the queue has closed, which is the worker's normal end.
  while (auto request = inputs.requests.receive()) {
    transcribe_one(**recognizer, std::move(*request), inputs.events, *inputs.generation);
  }
}

Result<void> spawn_parakeet_worker(WorkerInputs inputs) {
  // The lambda owns the inputs because nothing joins the detached thread; it is mutable so that
  // they can be moved on into the worker.
  auto thread = util::start_named_thread(
      kRecognizerThreadName, [inputs = std::move(inputs)]() mutable { parakeet_worker(std::move(inputs)); });
  if (!thread) return thread.error();
  thread->detach();
  return {};
}

}  // namespace nuvel::runtime::local_speech
