// Records that reach the QML models: an audio device, a character entry with its launcher assets, and the
// speech model's status, with the JSON-value forms the jobs hand back. The records are filled by their
// owners (the audio device list, the character list, the speech-model handling); this unit gives their
// keys, value types and how absent values appear.
//
// Threading: plain values and stateless conversions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

struct AudioEndpoint {
  std::string id;
  std::string name;
  bool is_default = false;
};

// One character as the characters page shows it.
struct CharacterEntry {
  std::string id;
  std::string name;
  std::string subtitle;
  std::string description;
  std::vector<std::string> tags;
  std::string status;
  std::string version;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> model_path;
  std::string source;

  Result<json::Value> to_json_value() const;
};

// The launcher pictures and model of one character.
struct CharacterAssets {
  std::string character_id;
  std::string model_file_path;
  std::string portrait_file_path;
  std::string card_portrait_file_path;
  std::string banner_portrait_file_path;
  std::string auth_logo_file_path;
  std::map<std::string, std::string> texture_overrides;
};

// camelCase texts, unlike the other enumerations.
enum class SpeechModelState : std::uint8_t { not_installed, ready, corrupt, failed };

struct SpeechModelStatus {
  SpeechModelState state = SpeechModelState::not_installed;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> installed_size_bytes;
  bool verified = false;
  std::string message;

  Result<json::Value> to_json_value() const;
};

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::CharacterEntry> {
  using R = records::CharacterEntry;
  static constexpr std::string_view name = "CharacterEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("subtitle", &R::subtitle),
      required("description", &R::description), required("tags", &R::tags), required("status", &R::status),
      required("version", &R::version), optional("sizeBytes", &R::size_bytes),
      optional("modelPath", &R::model_path), required("source", &R::source));
};

template <>
struct EnumDef<records::SpeechModelState> {
  static constexpr std::array<std::string_view, 4> texts{"notInstalled", "ready", "corrupt", "failed"};
};

template <>
struct RecordDef<records::SpeechModelStatus> {
  using R = records::SpeechModelStatus;
  static constexpr std::string_view name = "SpeechModelStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("state", &R::state), optional("modelId", &R::model_id), optional("modelName", &R::model_name),
      optional("revision", &R::revision), optional("installedSizeBytes", &R::installed_size_bytes),
      required("verified", &R::verified), required("message", &R::message));
};

}  // namespace nuvel::json
