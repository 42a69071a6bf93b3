/*
 * Reads the backend's JSON replies into plain records. The deserialize functions hand the text to
 * the generic record reader, which follows the field tables in the header; the version codec is
 * the one hand-written reader.
 */
#include "agent/transport/realtime_config/realtime_config.hpp"

namespace nuvel::json {

using runtime::realtime_config::ApiVersion;

ReadResult<ApiVersion> Codec<ApiVersion>::read_value(const Value& v) {
  if (v.is_string()) return ApiVersion{v.as_string()};
  // Keeps the number's JSON text, so 3 and "3" compare equal afterwards.
  if (v.is_number()) return ApiVersion{to_compact(v)};
  return ReadError("expected api_version string or number, got " + to_compact(v), false);
}

ReadResult<ApiVersion> Codec<ApiVersion>::read_text(TextReader& in) {
  // Parses a whole value first, since its kind decides how it is read.
  auto value = in.parse_value();
  if (!value) return value.error();
  return read_value(*value);
}

}  // namespace nuvel::json

namespace nuvel::runtime::realtime_config {

Result<PcFeatureFlags> PcFeatureFlags::deserialize(std::string_view json_text) {
  return json::read<PcFeatureFlags>(json_text);
}

Result<PcConfigResponse> PcConfigResponse::deserialize(std::string_view json_text) {
  return json::read<PcConfigResponse>(json_text);
}

Result<PcSttResponse> PcSttResponse::deserialize(std::string_view json_text) {
  return json::read<PcSttResponse>(json_text);
}

}  // namespace nuvel::runtime::realtime_config
