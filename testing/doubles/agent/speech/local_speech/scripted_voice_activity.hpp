// A voice-activity detector that decides by the frame's first sample: above 0 is speech, exactly -1/32768
// fails, exactly -2/32768 is the model's weaker belief, speech only where the echo stage confirmed the user
// on their level, anything else is silence. It counts the frames it saw, its resets and its rests.
//
// Threading: called on the thread that segments, read by the test once that has stopped.
#pragma once

#include <span>

#include "agent/speech/local_speech/speech_records.hpp"
#include "agent/speech/local_speech/voice_activity.hpp"

namespace nuvel::runtime::local_speech {

class ScriptedVoiceActivity final : public VoiceActivity {
 public:
  speech_recognizer::TranscribeResult<bool> is_speech(std::span<const float> frame) override {
    ++frames_seen;
    if (frame.size() != kFrameSamples) return speech_recognizer::TranscribeError::audio("bad frame");
    if (frame[0] == -1.0f / 32768.0f)
      return speech_recognizer::TranscribeError::inference("scripted failure");
    return frame[0] > 0.0f;
  }
  speech_recognizer::TranscribeResult<ConfirmedBelief> belief_confirmed_on_level(
      std::span<const float> frame) override {
    if (frame.size() == kFrameSamples && frame[0] == kFaintSpeech) {
      ++frames_seen;
      return ConfirmedBelief::weak;
    }
    return as_belief(is_speech(frame));
  }
  static constexpr float kFaintSpeech = -2.0f / 32768.0f;
  void reset() override { ++resets; }
  void rest() override { ++rests; }
  int frames_seen = 0;
  int resets = 0;
  int rests = 0;
};

}  // namespace nuvel::runtime::local_speech
