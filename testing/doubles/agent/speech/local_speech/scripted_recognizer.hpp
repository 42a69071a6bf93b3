// The recogniser of a test: each call runs the next step of the script, and a call past its end is
// transcribed as "unscripted".
//
// Threading: called on the recogniser's worker thread alone.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/speech/local_speech/recognizer_worker.hpp"

namespace nuvel::runtime::local_speech {

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  using Step = std::function<speech_recognizer::TranscribeResult<std::string>()>;
  explicit ScriptedRecognizer(std::vector<Step> steps) : steps_(std::move(steps)) {}
  speech_recognizer::TranscribeResult<std::string> transcribe(std::span<const float>) override {
    if (next_ >= steps_.size()) return std::string("unscripted");
    return steps_[next_++]();
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

}  // namespace nuvel::runtime::local_speech
