/*
 * Builds an error's display text from its kind and detail, and turns value() on a failed result
 * into a std::logic_error carrying that text.
 */
#include "speech_recognizer/transcribe_error.hpp"

#include <stdexcept>

namespace nuvel::speech_recognizer {

std::string TranscribeError::text() const {
  switch (kind_) {
    case Kind::ModelNotFound:
      return "model not found: " + detail_;
    case Kind::Inference:
      return "inference error: " + detail_;
    case Kind::Audio:
      return "audio error: " + detail_;
    case Kind::Config:
      return "config error: " + detail_;
    case Kind::Io:
    case Kind::Other:
      return detail_;
  }
  // The switch has no default, so this covers a kind_ outside the enumerators.
  return detail_;
}

void throw_exception_from_error(const TranscribeError& error, const boost::source_location&) {
  throw std::logic_error("value() of a failed result: " + error.text());
}

}  // namespace nuvel::speech_recognizer
