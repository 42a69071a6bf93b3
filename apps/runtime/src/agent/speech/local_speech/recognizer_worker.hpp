// Local recognition of finished utterances: the forwarding task hands each utterance to the recogniser
// worker "parakeet-asr" through a one-slot request queue, and the worker loads the recogniser once and
// transcribes one request at a time. Older speech never queues behind newer speech: a request that finds
// the slot taken is dropped, and a result whose generation is no longer current is discarded.
//
// Threading: forward_utterances is a task on the agent thread's runtime and never blocks. parakeet_worker
// is the body of the detached worker thread, which owns the recogniser; it blocks on the request queue, in
// the recogniser and on its event sends (while the session's event queue is full). It ends when the
// request queue closes, or at once when the recogniser does not load.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/speech/local_speech/speech_records.hpp"
#include "speech_recognizer/transcribe_error.hpp"
#include "support/channel.hpp"
#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

inline constexpr util::ThreadName kRecognizerThreadName{"parakeet-asr"};
inline constexpr std::size_t kTranscriptionRequestCapacity = 1;

struct TranscriptionRequest {
  std::vector<float> samples;  // the utterance's samples times 2^-15
  std::chrono::nanoseconds audio_duration{0};
  std::chrono::nanoseconds trailing_silence{0};
  std::uint64_t generation = 0;
};

// What the worker asks of a recogniser: the text of one utterance.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual speech_recognizer::TranscribeResult<std::string> transcribe(std::span<const float> samples) = 0;
};

// Loads a recogniser from the speech model folder; the worker's way to the real model, which tests replace.
using RecognizerLoader = std::function<speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>>(
    const std::filesystem::path&)>;

// The local recogniser: the folder's int8 models, transcribed without options.
speech_recognizer::TranscribeResult<std::unique_ptr<SpeechRecognizer>> load_parakeet_recognizer(
    const std::filesystem::path& model_dir);

// The request for an utterance: its samples as floats, its length in seconds, its trailing silence and
// generation.
TranscriptionRequest make_request(const Utterance& utterance);

// Takes utterances until their channel closes and offers each to the worker without waiting. A request
// that cannot be queued is counted in local_transcript_queue_drops and logged as
// "local_speech event=model_queue_drop generation=<g> reason=full|closed".
boost::asio::awaitable<void> forward_utterances(util::Receiver<Utterance> utterances,
                                                util::Sender<TranscriptionRequest> requests);

struct WorkerInputs {
  util::Receiver<TranscriptionRequest> requests;
  std::filesystem::path model_dir;
  util::Sender<LocalSpeechEvent> events;
  std::shared_ptr<GenerationCounter> generation;
  RecognizerLoader load_recognizer = load_parakeet_recognizer;
};

// Loads the recogniser (telemetry's model load figures; ModelReady, or the Error "Parakeet model failed to
// load: <error>" and the end), then answers each current request with Transcript (trimmed), TranscriptEmpty
// or TranscriptFailed "Speech transcription failed: <error>"; a failed utterance leaves the worker running.
void parakeet_worker(WorkerInputs inputs);

// Starts parakeet_worker on a detached thread named kRecognizerThreadName. The error carries the system's
// text.
Result<void> spawn_parakeet_worker(WorkerInputs inputs);

}  // namespace nuvel::runtime::local_speech
