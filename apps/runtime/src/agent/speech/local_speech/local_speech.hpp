// The local speech service of one voice session: it checks the installed speech model folder, starts the
// voice processing thread with its intake task and then the recognition side (the cloud upload for
// Japanese, otherwise the forwarding task and the local recogniser worker), and hands the session a
// LocalSpeech handle: a control channel in and a channel of LocalSpeechEvents out.
//
// Threading: start is called from the agent thread (its tasks are spawned onto `executor`, which must be
// that thread's single-threaded runtime) and blocks it while the voice processing thread starts, which
// includes loading the voice-activity model; it returns before the recogniser has loaded. The handle
// belongs to the session; dropping it closes the control channel, and the pipeline winds down on its own
// (intake, voice processing thread, recognition side), closing the event channel last.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/audio/audio_in/mic_input.hpp"
#include "agent/audio/echo_canceller.hpp"
#include "agent/audio/render_chunk.hpp"
#include "agent/speech/local_speech/recognizer_worker.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

// The speech model folder's files, in the order they are checked: the recogniser's four, then the
// voice-activity model.
inline constexpr std::string_view kModelFiles[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                   "nemo128.onnx", "vocab.txt", "silero_vad_v4.onnx"};
inline constexpr std::string_view kVadModelFile = "silero_vad_v4.onnx";

// The session's handle of local speech.
struct LocalSpeech {
  util::Sender<SpeechInput> control;
  util::Receiver<LocalSpeechEvent> events;

  // Queues the command without waiting; once the pipeline has gone it is dropped without notice.
  void send(const LocalSpeechCommand& command) const;
};

// The control message for a command: Phase for AssistantAudio (a stage past the last phase gives nothing),
// SetMode for MicrophoneMode.
std::optional<SpeechInput> to_speech_input(const LocalSpeechCommand& command);

// What the service is built from; tests replace the echo canceller and the recogniser.
struct LocalSpeechDependencies {
  audio::EchoCancellerFactory make_echo_canceller = audio::create_echo_canceller;
  RecognizerLoader load_recognizer = load_parakeet_recognizer;
};

// Starts local speech for one session; `settings` gives the model folder and the language, and the cloud
// upload keeps a copy. Errors, checked in this order:
//   "Local speech model is not installed. Open Settings > Voice in the launcher to add it."
//   "Local speech model directory is missing or invalid. Repair it from launcher Audio settings." (not an
//     absolute path of an existing folder)
//   "Local speech model is missing <file>. Repair it from launcher Audio settings." (first of kModelFiles)
//   "spawn local speech processor: <error>", "local speech processor stopped during startup",
//   "echo canceller could not start: <error>", "Silero VAD failed to load: <error>",
//   "spawn Parakeet worker: <error>".
Result<LocalSpeech> start(const boost::asio::any_io_executor& executor,
                          const agent_host::AgentSettings& settings,
                          util::Receiver<audio_in::MicBatch> mic_batches,
                          util::Receiver<audio_in::MicControl> mic_control, std::uint32_t mic_sample_rate,
                          bool open_mic, util::Receiver<audio::RenderChunk> render_reference,
                          const LocalSpeechDependencies& dependencies = {});

}  // namespace nuvel::runtime::local_speech
