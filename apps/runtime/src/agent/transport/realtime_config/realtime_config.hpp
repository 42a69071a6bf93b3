// The runtime's readers of the backend's realtime replies: the configuration that every voice attempt
// fetches first (`PcConfigResponse` with its `PcFeatureFlags`) and the transcript of a cloud speech upload
// (`PcSttResponse`). The runtime only reads them. Unknown members are skipped; a repeated, missing or
// mistyped member is the reader's error; integers must fit their types.
//
// Threading: plain values and stateless readers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::realtime_config {

// The backend's API version, sent as a JSON string or a JSON number; a number is kept as the decimal text
// the JSON writer gives it (3, 1.5).
struct ApiVersion {
  std::string text;
  friend bool operator==(const ApiVersion&, const ApiVersion&) = default;
};

// A switch counts as set only when it is present and true.
struct PcFeatureFlags {
  std::optional<bool> vision_frame;
  std::optional<bool> desktop_tools;
  std::optional<bool> computer_use;
  std::optional<bool> native_computer_use;
  std::optional<std::uint8_t> native_computer_use_version;
  std::optional<bool> native_browser_macos;
  std::optional<bool> streamed_text;
  std::optional<bool> streamed_pcm;

  static Result<PcFeatureFlags> deserialize(std::string_view json_text);
  friend bool operator==(const PcFeatureFlags&, const PcFeatureFlags&) = default;
};

struct PcConfigResponse {
  ApiVersion api_version;
  std::optional<PcFeatureFlags> features;
  std::optional<std::string> min_client_version;
  std::string default_character;
  std::string default_language;
  // 0 stands for the default size; the backend client replaces it with the effective value.
  std::uint64_t max_image_bytes = 0;
  std::optional<std::string> voice_socket_path;
  std::optional<std::string> voice_socket_url;
  std::optional<std::uint32_t> voice_protocol_version;

  static Result<PcConfigResponse> deserialize(std::string_view json_text);
  friend bool operator==(const PcConfigResponse&, const PcConfigResponse&) = default;
};

struct PcSttResponse {
  std::string content;

  static Result<PcSttResponse> deserialize(std::string_view json_text);
  friend bool operator==(const PcSttResponse&, const PcSttResponse&) = default;
};

// True only for a switch that is present and true.
inline bool is_set(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace nuvel::runtime::realtime_config

namespace nuvel::json {

template <>
struct Codec<runtime::realtime_config::ApiVersion> {
  static std::string expecting() { return "api_version string or number"; }
  static ReadResult<runtime::realtime_config::ApiVersion> read_text(TextReader& in);
  static ReadResult<runtime::realtime_config::ApiVersion> read_value(const Value& v);
  static void write(Writer& out, const runtime::realtime_config::ApiVersion& v) { out.string(v.text); }
  static Result<Value> to_value(const runtime::realtime_config::ApiVersion& v) { return Value(v.text); }
};

template <>
struct RecordDef<runtime::realtime_config::PcFeatureFlags> {
  using R = runtime::realtime_config::PcFeatureFlags;
  static constexpr std::string_view name = "PcFeatureFlags";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      optional("vision_frame", &R::vision_frame), optional("desktop_tools", &R::desktop_tools),
      optional("computer_use", &R::computer_use), optional("native_computer_use", &R::native_computer_use),
      optional("native_computer_use_version", &R::native_computer_use_version),
      optional("native_browser_macos", &R::native_browser_macos),
      optional("streamed_text", &R::streamed_text), optional("streamed_pcm", &R::streamed_pcm));
};

template <>
struct RecordDef<runtime::realtime_config::PcConfigResponse> {
  using R = runtime::realtime_config::PcConfigResponse;
  static constexpr std::string_view name = "PcConfigResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("api_version", &R::api_version), optional("features", &R::features),
      optional("min_client_version", &R::min_client_version),
      required("default_character", &R::default_character),
      required("default_language", &R::default_language), required("max_image_bytes", &R::max_image_bytes),
      optional("voice_socket_path", &R::voice_socket_path),
      optional("voice_socket_url", &R::voice_socket_url),
      optional("voice_protocol_version", &R::voice_protocol_version));
};

template <>
struct RecordDef<runtime::realtime_config::PcSttResponse> {
  using R = runtime::realtime_config::PcSttResponse;
  static constexpr std::string_view name = "PcSttResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("content", &R::content));
};

}  // namespace nuvel::json
