// The records that the pieces of local speech hand each other: the messages of the control channel and
// the processing queue (SpeechInput), the turn phase, the segmenter's settings, the finished utterance and
// the events for the session, with the shared generation counter. Plain values, moved between threads
// through channels; the generation counter is the one shared object, changed only by fetch-add.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuvel::runtime::local_speech {

inline constexpr std::string_view kLogTarget = "nuvel_runtime::agent::local_speech";

// Voice audio inside local speech: mono, 16-bit, at this rate.
inline constexpr std::uint32_t kSampleRate = 16000;
// One voice-activity frame: 480 samples, 30 ms.
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::chrono::milliseconds kFrameDuration{30};

inline constexpr std::size_t kProcessingQueueCapacity = 64;
inline constexpr std::size_t kUtteranceChannelCapacity = 1;
inline constexpr std::size_t kEventChannelCapacity = 16;

// How long `samples` samples of voice audio last.
inline std::chrono::nanoseconds audio_duration_of(std::size_t samples) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(samples) / kSampleRate));
}

enum class TurnPhase { Idle, Transcribing, ReplyPending, ReplyAudio };

// The echo stage's marks of open-microphone samples: judged the character's own voice; heard while the
// far end's echo was audible and not judged its echo; or, of those, within a run of frames that the
// double-talk check confirmed as the user's voice on their level; or within any other confirmed run (one of
// the residual's tests alone, its bounds or its shape unlike the far end, or the raw microphone whose excess
// the canceller took away). A sample heard with no echo to fear is marked 0.
inline constexpr std::uint8_t kEchoMark = 1;
inline constexpr std::uint8_t kFarEndMark = 2;
inline constexpr std::uint8_t kUserMark = 3;
inline constexpr std::uint8_t kUserByResidualMark = 5;

namespace speech_input {
// Microphone audio at 16 kHz.
struct Audio {
  Audio() = default;
  Audio(std::vector<std::int16_t> samples_in, std::vector<std::uint8_t> echo_in = {})
      : samples(std::move(samples_in)), echo(std::move(echo_in)) {}
  std::vector<std::int16_t> samples;
  // From the open microphone's echo stage: one mark per sample (kEchoMark, kFarEndMark, kUserMark,
  // kUserByResidualMark or 0); empty when nothing was judged.
  std::vector<std::uint8_t> echo;
  // When the first sample reached the microphone, from the sound server's timing; absent when it gave
  // none (the echo stage then takes the audio to follow what came before).
  std::optional<std::chrono::steady_clock::time_point> heard_at = std::nullopt;
};
struct PttPressed {};
// Push-to-talk was released; `tail` holds its last samples.
struct PttReleased {
  std::vector<std::int16_t> tail;
};
// Where the conversation turn stands; with Idle, `audible` tells that the reply's speech was heard.
struct Phase {
  TurnPhase phase = TurnPhase::Idle;
  bool audible = false;
};
// The voice input mode: true for open microphone, false for push-to-talk.
struct SetMode {
  bool open_mic = false;
};
// Ends the voice processing thread.
struct Shutdown {};
}  // namespace speech_input

using SpeechInput = std::variant<speech_input::Audio, speech_input::PttPressed, speech_input::PttReleased,
                                 speech_input::Phase, speech_input::SetMode, speech_input::Shutdown>;

struct SpeechTuning {
  std::uint64_t onset_frames = 2;
  std::uint64_t preroll_frames = 15;
  std::uint64_t hangover_frames = 12;
  std::uint64_t min_samples = 4'000;
  std::uint64_t max_samples = 480'000;
  std::chrono::nanoseconds speaker_tail = std::chrono::milliseconds(150);
};

// A finished utterance on its way to recognition.
struct Utterance {
  std::vector<std::int16_t> samples;
  std::chrono::nanoseconds trailing_silence{0};
  std::uint64_t generation = 0;
};

namespace local_speech_event {
struct ModelReady {};
struct PttStarted {};
struct SpeechStarted {};
struct Transcript {
  std::string text;
  std::chrono::nanoseconds audio_duration{0};
  std::chrono::nanoseconds trailing_silence{0};
};
struct TranscriptEmpty {};
// Local speech has stopped (the recogniser could not load, the voice processing failed, or the backend
// refused the account): the voice session ends with this text.
struct Error {
  std::string message;
};
// One utterance could not be transcribed; local speech goes on with the next one, and the session goes
// back to listening as after TranscriptEmpty. Its text never holds the words that stop reconnection.
struct TranscriptFailed {
  std::string message;
};
}  // namespace local_speech_event

using LocalSpeechEvent = std::variant<local_speech_event::ModelReady, local_speech_event::PttStarted,
                                      local_speech_event::SpeechStarted, local_speech_event::Transcript,
                                      local_speech_event::TranscriptEmpty, local_speech_event::Error,
                                      local_speech_event::TranscriptFailed>;

namespace local_speech_command {
// Where the session's turn stands, by TurnPhase order: 0 back to listening (Idle), 2 a user turn was
// submitted (ReplyPending), 3 the assistant's speech opened (ReplyAudio). `audible` tells, at the end of a
// turn, whether its speech was heard.
struct AssistantAudio {
  std::uint8_t stage = 0;
  bool audible = false;
};
// The open-microphone setting changed.
struct MicrophoneMode {
  bool open = false;
};
}  // namespace local_speech_command

// What the voice session tells local speech, without waiting.
using LocalSpeechCommand =
    std::variant<local_speech_command::AssistantAudio, local_speech_command::MicrophoneMode>;

// One per local speech service, starting at 0: anything that makes earlier speech obsolete adds 1, and a
// recognition result whose generation is no longer current is dropped.
using GenerationCounter = std::atomic<std::uint64_t>;

}  // namespace nuvel::runtime::local_speech
