// The checks every content catalog passes before the program works from it, downloaded or cached: the
// Ed25519 signature over the raw bytes (signature.hpp), then the JSON reading, then the catalog rules
// (schema, sequence, package IDs, metadata), and separately the validity rules (expiry against the
// clock, minimum application version). Also the content ID rule and the quoting of outside texts in
// messages, which the package checks share.
//
// Threading: stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "content/catalog.hpp"
#include "content/semver.hpp"
#include "support/result.hpp"
#include "support/time_format.hpp"

namespace nuvel::content {

// The running application's version, which catalogs, packages and releases are compared with.
inline constexpr std::string_view kAppVersion = "2.0.0";
const SemVer& app_version();

// 1 to 80 bytes, each a lowercase ASCII letter, a digit, ".", "_" or "-".
bool is_valid_content_id(std::string_view id);

// The text in double quotes with backslash, double quote and control characters escaped, for messages
// that show an outside text ("invalid content ID \"Bad\"").
std::string quoted(std::string_view text);

// Expiry strictly after `clock`'s now, and the catalog's and every package's minimum application version
// not above kAppVersion. Errors: "invalid catalog expiry: " + reason, "content catalog has expired",
// "content catalog requires a newer Nuvel Desktop version".
Result<void> check_catalog_validity(const Catalog& catalog, util::WallClock clock = util::system_wall_clock);

// A SHA-256 digest as the catalog and the manifests write it: 64 lower-case hexadecimal digits.
bool is_lower_hex_digest(std::string_view text);

// The catalog rules. Errors: "unsupported catalog", "invalid content ID " + quoted ID,
// "duplicate package " + ID, "invalid metadata for " + ID.
Result<void> validate_catalog(const content::Catalog& catalog);

// Signature over the bytes as received, then "invalid catalog JSON: " + reason, then the catalog rules.
Result<content::Catalog> verify_and_parse_catalog(std::string_view catalog_bytes,
                                                  std::string_view signature_text,
                                                  std::string_view public_key_text);

}  // namespace nuvel::content
