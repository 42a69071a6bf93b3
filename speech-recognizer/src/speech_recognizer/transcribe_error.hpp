// The one error type of the speech recogniser and of the voice-activity model: a kind and the path or
// message it carries. Its text is what callers show and log. A plain value, safe to copy between threads.
#pragma once

#include <string>

#include "support/result.hpp"

namespace nuvel::speech_recognizer {

class TranscribeError {
 public:
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  // An Other error without text; results need a default error.
  TranscribeError() = default;

  static TranscribeError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static TranscribeError inference(std::string message) { return {Kind::Inference, std::move(message)}; }
  static TranscribeError audio(std::string message) { return {Kind::Audio, std::move(message)}; }
  static TranscribeError config(std::string message) { return {Kind::Config, std::move(message)}; }
  // An I/O error, carried as the I/O error's own text.
  static TranscribeError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static TranscribeError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The path (ModelNotFound) or the message, without the kind's prefix.
  const std::string& detail() const { return detail_; }

  // "model not found: <path>", "inference error: <message>", "audio error: <message>",
  // "config error: <message>", and the bare text for Io and Other.
  std::string text() const;

  friend bool operator==(const TranscribeError&, const TranscribeError&) = default;

 private:
  TranscribeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Other;
  std::string detail_;
};

// Reached only when code calls value() on an error result, which is a programming fault.
[[noreturn]] void throw_exception_from_error(const TranscribeError& error,
                                             const boost::source_location& location);

template <class T>
using TranscribeResult = Result<T, TranscribeError>;

}  // namespace nuvel::speech_recognizer
