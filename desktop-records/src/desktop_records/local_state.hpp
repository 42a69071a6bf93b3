// The records kept in small files under the application data folder, in the form in which they are read
// back: the stored sign-in session (`auth.json`), the overlay window's placement (`overlay-window.json`)
// and the handoff configuration given to the runtime (`runtime-config-v1.json`). These readers check JSON
// types only; value bounds, paths, size caps and the protection of the token belong to their owners.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// `auth.json`. The plain `token` member is still read, so that files written before the token was protected
// keep working, but it is never written back: the session token only leaves this record in protected form
// (`token_dpapi`).
struct StoredAuth {
  std::string backend_base_url;
  std::string email_status;
  std::string email;
  std::string account_label;
  std::string token;
  std::string token_dpapi;
  std::string token_keychain_account;

  friend bool operator==(const StoredAuth&, const StoredAuth&) = default;
};

// `overlay-window.json`, a strict record.
struct OverlayPlacement {
  std::uint16_t schema_version = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double character_scale = 1.0;
  std::string screen_name;
  double device_pixel_ratio = 1.0;

  // The eight keys in declaration order, for the file writer.
  void serialize(json::Writer& out) const;
  // The same keys as a JSON value for the placement model; a scale or ratio that is not finite is null.
  json::Value to_json_value() const;

  friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};

// `runtime-config-v1.json` as the desktop reads it back for diagnostics. The three text-valued settings
// stay plain strings here: the writer fixes their words and the runtime checks them.
struct RuntimeConfigSnapshot {
  std::uint32_t schema_version = 0;
  std::string backend_base_url;
  std::string character;
  std::string language;
  std::string vision_source;
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  std::string mic_mode;
  bool open_mic_consent_accepted = false;
  std::optional<std::string> speech_model_dir;
  bool vision_default_on = false;
  std::string overlay_render_quality;
  bool skip_all_permissions = false;

  friend bool operator==(const RuntimeConfigSnapshot&, const RuntimeConfigSnapshot&) = default;
};

Result<StoredAuth> read_stored_auth(std::string_view text);
// Compact, `backend_base_url` and `email_status` always; the other members only when they hold text; never
// `token`.
std::string write_stored_auth(const StoredAuth& auth);

Result<OverlayPlacement> read_overlay_placement(std::string_view text);
// Fails, writing nothing, when the scale or the pixel ratio is not finite.
Result<std::string> write_overlay_placement(const OverlayPlacement& placement);

// The runtime supervisor writes this file; the desktop only reads it back.
Result<RuntimeConfigSnapshot> read_runtime_config_snapshot(std::string_view text);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::StoredAuth> {
  using R = records::StoredAuth;
  static constexpr std::string_view name = "StoredAuth";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("backend_base_url", &R::backend_base_url),
      defaulted("email_status", &R::email_status, [] { return std::string(); }),
      defaulted("email", &R::email, [] { return std::string(); }),
      defaulted("account_label", &R::account_label, [] { return std::string(); }),
      defaulted("token", &R::token, [] { return std::string(); }),
      defaulted("token_dpapi", &R::token_dpapi, [] { return std::string(); }),
      defaulted("token_keychain_account", &R::token_keychain_account, [] { return std::string(); }));
};

// Reads by the table; writes by hand, because empty members are left out and the plain token never leaves.
// There is deliberately no JSON-value form: the session must not travel to the user interface.
template <>
struct Codec<records::StoredAuth> {
  static std::string expecting() { return detail::record_expecting<records::StoredAuth>(); }
  static ReadResult<records::StoredAuth> read_text(TextReader& in) {
    return detail::read_record_text<records::StoredAuth>(in);
  }
  static ReadResult<records::StoredAuth> read_value(const Value& v) {
    return detail::read_record_value<records::StoredAuth>(v);
  }
  static void write(Writer& out, const records::StoredAuth& auth);
};

template <>
struct RecordDef<records::OverlayPlacement> {
  using R = records::OverlayPlacement;
  static constexpr std::string_view name = "OverlayPlacement";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &R::schema_version), required("x", &R::x), required("y", &R::y),
      required("width", &R::width), required("height", &R::height),
      defaulted("characterScale", &R::character_scale, [] { return 1.0; }),
      required("screenName", &R::screen_name), required("devicePixelRatio", &R::device_pixel_ratio));
};

template <>
struct RecordDef<records::RuntimeConfigSnapshot> {
  using R = records::RuntimeConfigSnapshot;
  static constexpr std::string_view name = "RuntimeConfigSnapshot";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &R::schema_version), required("backendBaseUrl", &R::backend_base_url),
      required("character", &R::character), required("language", &R::language),
      required("visionSource", &R::vision_source), optional("micDevice", &R::mic_device),
      optional("speakerDevice", &R::speaker_device), required("micMode", &R::mic_mode),
      required("openMicConsentAccepted", &R::open_mic_consent_accepted),
      optional("speechModelDir", &R::speech_model_dir), required("visionDefaultOn", &R::vision_default_on),
      required("overlayRenderQuality", &R::overlay_render_quality),
      required("skipAllPermissions", &R::skip_all_permissions));
};

}  // namespace nuvel::json
