/*
 * Builds one session's speech pipeline out of channels and returns its two outer ends. Microphone
 * audio and control messages meet in the intake task, pass through the processing queue to the
 * voice processing thread, and leave it as utterances for either the cloud upload or the local
 * recogniser. The thread and the recognition side send their events into one channel and share one
 * generation counter. The order is fixed: folder check, thread and its startup report, intake,
 * then recognition.
 */
#include "agent/speech/local_speech/local_speech.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <system_error>

#include "agent/speech/local_speech/cloud_stt.hpp"
#include "agent/speech/local_speech/intake.hpp"
#include "agent/speech/local_speech/speech_tuning.hpp"
#include "agent/speech/local_speech/vad_thread.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::local_speech {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kCloudLanguage = "ja";

Result<fs::path> checked_model_folder(const agent_host::AgentSettings& settings) {
  if (!settings.speech_model_dir) {
    return fail("Local speech model is not installed. Open Settings > Voice in the launcher to add it.");
  }
  const fs::path folder(*settings.speech_model_dir);
  std::error_code ec;
  // The error_code overloads return false when the lookup itself fails instead of throwing, so a
  // path that cannot be read gives the same message as a missing one.
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    return fail(
        "Local speech model directory is missing or invalid. Repair it from launcher Audio settings.");
  }
  for (const std::string_view file : kModelFiles) {
    if (!fs::is_regular_file(folder / file, ec)) {
      return fail("Local speech model is missing " + std::string(file) +
                  ". Repair it from launcher Audio settings.");
    }
  }
  return folder;
}

}  // namespace

std::optional<SpeechInput> to_speech_input(const LocalSpeechCommand& command) {
  if (const auto* audio = std::get_if<local_speech_command::AssistantAudio>(&command)) {
    // Tested before the cast, so a number above the last phase never becomes a TurnPhase.
    if (audio->stage > static_cast<std::uint8_t>(TurnPhase::ReplyAudio)) return std::nullopt;
    return SpeechInput(speech_input::Phase{static_cast<TurnPhase>(audio->stage), audio->audible});
  }
  return SpeechInput(speech_input::SetMode{std::get<local_speech_command::MicrophoneMode>(command).open});
}

void LocalSpeech::send(const LocalSpeechCommand& command) const {
  // start makes the control channel unbounded, so on its handle a refused send cannot come from a
  // full queue.
  if (auto input = to_speech_input(command)) (void)control.try_send(std::move(*input));
}

Result<LocalSpeech> start(const asio::any_io_executor& executor, const agent_host::AgentSettings& settings,
                          util::Receiver<audio_in::MicBatch> mic_batches,
                          util::Receiver<audio_in::MicControl> mic_control, std::uint32_t mic_sample_rate,
                          bool open_mic, util::Receiver<audio::RenderChunk> render_reference,
                          const LocalSpeechDependencies& dependencies) {
  NUVEL_TRY(folder, checked_model_folder(settings));
  const SpeechTuning tuning = read_speech_tuning();
  const float threshold = read_silero_threshold();

  auto [queue_sender, queue_receiver] = util::make_channel<SpeechInput>(kProcessingQueueCapacity);
  auto [control_sender, control_receiver] = util::make_channel<SpeechInput>(util::kUnboundedCapacity);
  auto [utterance_sender, utterance_receiver] = util::make_channel<Utterance>(kUtteranceChannelCapacity);
  auto [event_sender, event_receiver] = util::make_channel<LocalSpeechEvent>(kEventChannelCapacity);
  auto generation = std::make_shared<GenerationCounter>(0);
  // The sender moves into the thread's inputs. If the thread ends without reporting, the channel
  // closes and the receive below returns nothing instead of waiting for ever.
  auto [report_sender, report_receiver] = util::make_channel<StartupReport>(1);

  // event_sender and generation are copied because the recognition side needs them too; the queue
  // receiver and the utterance sender are moved, so those channels close when the thread lets go
  // of them.
  VadThreadInputs vad{std::move(render_reference),
                      std::move(report_sender),
                      folder / kVadModelFile,
                      tuning,
                      threshold,
                      event_sender,
                      std::move(queue_receiver),
                      generation,
                      std::move(utterance_sender),
                      open_mic,
                      dependencies.make_echo_canceller};
  if (auto spawned = spawn_vad_thread(std::move(vad)); !spawned) {
    return fail("spawn local speech processor: " + spawned.error().message);
  }
  // Two levels of optional: no report at all means the channel closed early, a report holding a
  // value carries the error text, and an empty report means success.
  auto report = report_receiver.receive();
  if (!report) return fail("local speech processor stopped during startup");
  if (*report) return fail(std::move(**report));

  // Spawned only after a good report, so a failed thread start leaves no intake task on the
  // executor.
  asio::co_spawn(executor,
                 resample_forward_task(std::move(mic_batches), std::move(mic_control),
                                       std::move(control_receiver), std::move(queue_sender), mic_sample_rate),
                 asio::detached);

  // Only ASCII case is ignored: "JA" takes the cloud path, while "ja-JP" does not compare equal
  // and goes to the local recogniser.
  if (util::to_lower_ascii(settings.language) == kCloudLanguage) {
    asio::co_spawn(executor,
                   upload_cloud_stt(settings, std::move(utterance_receiver), event_sender, generation),
                   asio::detached);
    return LocalSpeech{std::move(control_sender), std::move(event_receiver)};
  }

  auto [request_sender, request_receiver] =
      util::make_channel<TranscriptionRequest>(kTranscriptionRequestCapacity);
  // event_sender is moved this time: a copy kept in the handle would hold the event channel open
  // after the thread and the worker had ended.
  WorkerInputs worker{std::move(request_receiver), folder, std::move(event_sender), generation,
                      dependencies.load_recognizer};
  // The voice processing thread and the intake are already running here. On failure the return
  // destroys control_sender, and the closed control channel makes the intake send Shutdown and
  // end.
  if (auto spawned = spawn_parakeet_worker(std::move(worker)); !spawned) {
    return fail("spawn Parakeet worker: " + spawned.error().message);
  }
  asio::co_spawn(executor, forward_utterances(std::move(utterance_receiver), std::move(request_sender)),
                 asio::detached);
  return LocalSpeech{std::move(control_sender), std::move(event_receiver)};
}

}  // namespace nuvel::runtime::local_speech
