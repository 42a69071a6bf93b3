// What the utterance segmenter asks of a voice-activity model: a decision per 480-sample frame of floats
// in [-1, 1], with the model's state carried from frame to frame until reset. SileroVad is the model of
// the program; tests give the segmenter scripted decisions through the same interface. An instance belongs
// to the thread that uses it.
#pragma once

#include <span>

#include "speech_recognizer/transcribe_error.hpp"

namespace nuvel::runtime::local_speech {

// What the model believes of a frame the echo stage confirmed as the user's voice on their level: speech by
// its own threshold, speech only by the weaker belief that is enough there, or no speech.
enum class ConfirmedBelief { none, weak, speech };

// A decision of is_speech as a belief, which has no weaker belief in it.
inline speech_recognizer::TranscribeResult<ConfirmedBelief> as_belief(
    const speech_recognizer::TranscribeResult<bool>& speech) {
  if (!speech) return speech.error();
  return *speech ? ConfirmedBelief::speech : ConfirmedBelief::none;
}

class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  // True when the frame is speech; an error leaves the model usable for the next frame.
  virtual speech_recognizer::TranscribeResult<bool> is_speech(std::span<const float> frame) = 0;
  // The same for a frame that the echo stage confirmed as the user's voice on their level (kUserMark), where
  // the model's weaker belief is enough; by default there is no weaker belief, as is_speech.
  virtual speech_recognizer::TranscribeResult<ConfirmedBelief> belief_confirmed_on_level(
      std::span<const float> frame) {
    return as_belief(is_speech(frame));
  }
  // Forgets the state carried over from earlier frames.
  virtual void reset() = 0;
  // Takes the state a long silence leaves the model in, for frames of silence it is not asked about; a
  // model with no such state starts afresh.
  virtual void rest() { reset(); }
};

}  // namespace nuvel::runtime::local_speech
