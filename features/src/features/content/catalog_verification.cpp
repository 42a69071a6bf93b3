/*
 * Decides whether a catalog may be used, in two separate steps. verify_and_parse_catalog proves
 * the signature, reads the JSON and checks the contents, none of which depends on the time;
 * check_catalog_validity then compares the expiry with a clock and the required versions with this
 * program's.
 */
#include "features/content/catalog_verification.hpp"

#include <algorithm>
#include <set>

#include "features/content/signature.hpp"
#include "support/json_writer.hpp"

namespace nuvel::content {

// Parsed on first use and kept; initialising a local static is thread-safe in C++.
const SemVer& app_version() {
  static const SemVer version = SemVer::parse(kAppVersion).value();
  return version;
}

// Upper-case letters are refused, so two valid ids cannot differ in case alone.
bool is_valid_content_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

Result<void> check_catalog_validity(const Catalog& catalog, util::WallClock clock) {
  auto expiry = util::parse_rfc3339(catalog.expires_at);
  if (!expiry) return fail("invalid catalog expiry: " + expiry.error().message);
  const auto now = std::chrono::floor<std::chrono::microseconds>(clock());
  // The expiry is exclusive: a catalog expiring at 12:00:00 is refused at 12:00:00 exactly.
  if (!(now < *expiry)) return fail("content catalog has expired");
  const auto too_new = [](const SemVer& needed) { return compare_versions(needed, app_version()) > 0; };
  // One package that needs a newer program refuses the whole catalog, not just that package.
  if (too_new(catalog.min_app_version) ||
      std::any_of(catalog.packages.begin(), catalog.packages.end(),
                  [&](const CatalogPackage& entry) { return too_new(entry.min_app_version); })) {
    return fail("content catalog requires a newer Nuvel Desktop version");
  }
  return {};
}

// A SHA-256 digest has 32 bytes, hence 64 digits. Upper-case digits are refused.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<void> validate_catalog(const content::Catalog& catalog) {
  if (catalog.schema_version != 1 || catalog.catalog_sequence == 0) return fail("unsupported catalog");
  // The views point into catalog.packages, which stays unchanged while this set lives.
  std::set<std::string_view> seen;
  for (const content::CatalogPackage& entry : catalog.packages) {
    if (!content::is_valid_content_id(entry.package_id))
      return fail("invalid content ID " + content::quoted(entry.package_id));
    if (!seen.insert(entry.package_id).second) return fail("duplicate package " + entry.package_id);
    if (entry.size == 0 || !is_lower_hex_digest(entry.sha256) || !entry.url.starts_with("https://"))
      return fail("invalid metadata for " + entry.package_id);
  }
  return {};
}

Result<content::Catalog> verify_and_parse_catalog(std::string_view catalog_bytes,
                                                  std::string_view signature_text,
                                                  std::string_view public_key_text) {
  // The signature comes first, so the JSON reader only ever sees bytes that match the key.
  if (auto verified = verify_signature(catalog_bytes, signature_text, public_key_text); !verified)
    return verified.error();
  auto catalog = content::read_catalog(catalog_bytes);
  if (!catalog) return fail("invalid catalog JSON: " + catalog.error().message);
  if (auto valid = validate_catalog(*catalog); !valid) return valid.error();
  return std::move(*catalog);
}

}  // namespace nuvel::content
