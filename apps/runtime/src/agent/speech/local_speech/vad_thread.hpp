// The voice processing thread "local-speech-vad": it takes the processing queue's messages one at a time,
// removes the character's own voice from open-microphone audio with the echo canceller (fed by the
// far-end reference of what the speaker played), hands every message to the utterance segmenter and
// queues each finished utterance for recognition.
//
// Threading: spawn_vad_thread starts the detached thread, which owns the echo canceller, the
// voice-activity model and the segmenter. It reports its start-up once on the start-up report channel,
// then blocks on the processing queue and on its sends (events, utterances); the render reference is read
// without blocking. It ends at Shutdown, when the processing queue closes, when the utterance channel
// closes, or after an echo canceller failure (reported as an Error event), dropping everything it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/audio/echo_canceller.hpp"
#include "agent/audio/render_chunk.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "support/channel.hpp"
#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

inline constexpr std::string_view kVadThreadName = "local-speech-vad";
// Linux keeps at most 15 bytes of a thread name, so the system sees this shortened name.
inline constexpr util::ThreadName kVadSystemThreadName{"local-spch-vad"};

// What the thread reports once: no text when it started, else the reason it could not.
using StartupReport = std::optional<std::string>;

struct VadThreadInputs {
  util::Receiver<audio::RenderChunk> render_reference;
  util::Sender<StartupReport> startup_report;
  std::filesystem::path vad_model_path;
  SpeechTuning tuning;
  float vad_threshold = 0.3f;
  util::Sender<LocalSpeechEvent> events;
  util::Receiver<SpeechInput> processing_queue;
  std::shared_ptr<GenerationCounter> generation;
  util::Sender<Utterance> utterances;
  bool open_mic = false;
  // Makes the echo canceller, once: it is kept across mode changes for the thread's whole life.
  audio::EchoCancellerFactory make_echo_canceller = audio::create_echo_canceller;
};

// The thread body. Start-up failures: "echo canceller could not start: <error>" (report only) and
// "Silero VAD failed to load: <error>" (Error event and report). Failures after start-up end it with one
// Error event: "echo reference processing failed: ", "echo silence
// processing failed: " or "microphone echo processing failed: ", followed by the canceller's error. A mode
// change drops the reference and microphone audio accumulated so far but keeps the canceller.
void vad_thread(VadThreadInputs inputs);

// Starts vad_thread on a detached thread named kVadSystemThreadName. The error carries the system's text.
Result<void> spawn_vad_thread(VadThreadInputs inputs);

}  // namespace nuvel::runtime::local_speech
