// One entry of the signed application update feed `latest.json`: channel, platform and architecture, the
// release's version, and the installer's address, size, digest, publication time and signing key id. A
// strict record: an unknown key fails the read. Only JSON types, widths and the version text are checked;
// the updater checks the values (supported schema, allowed host, digest and time forms, key id).
//
// Threading: a plain value and a stateless reader; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

struct AppRelease {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::string platform;
  std::string architecture;
  content::SemVer version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string published_at;
  std::string signature_key_id;

  friend bool operator==(const AppRelease&, const AppRelease&) = default;
};

// Reads the whole feed body. The feed is never written by this program.
Result<AppRelease> read_app_release(std::string_view body);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::AppRelease> {
  using R = records::AppRelease;
  static constexpr std::string_view name = "AppRelease";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &R::schema_version), required("channel", &R::channel),
                      required("platform", &R::platform), required("architecture", &R::architecture),
                      required("version", &R::version), required("url", &R::url), required("size", &R::size),
                      required("sha256", &R::sha256), required("published_at", &R::published_at),
                      required("signature_key_id", &R::signature_key_id));
};

}  // namespace nuvel::json
