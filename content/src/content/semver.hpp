// Semantic versions (Semantic Versioning 2.0.0) of packages, of the minimum application version a package
// needs and of application releases: a strict parser whose errors say why a text is no version, the
// canonical text written back, comparison by version precedence, and the JSON codec that record tables use
// for version fields (a JSON string; any other text fails the read of the record that holds it).
//
// Threading: plain values and stateless functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+", each kept as written.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The whole text must be a version: no leading "v", no blanks, nothing before or after. The error text
  // says what is wrong ("the minor number has a leading zero").
  static Result<SemVer> parse(std::string_view text);

  // major.minor.patch, then "-" and the pre-release, then "+" and the build metadata.
  std::string to_string() const;

  // Equality of every part, build metadata included (precedence ignores it).
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Version precedence: numbers compared numerically, a pre-release below its release, pre-release
// identifiers compared one by one (numeric ones numerically and below alphanumeric ones, alphanumeric
// ones by their ASCII bytes, a shorter list below a longer one it begins); build metadata ignored, so two
// versions that differ only in it are equivalent.
std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b);

// The order packages and releases are compared in: precedence first, then build metadata, so that two
// versions differing only in it are not equal and a version with build metadata ranks above the same one
// without. Build identifiers are compared as pre-release identifiers are (numeric ones numerically, below
// alphanumeric ones); a shorter list ranks below a longer one it begins. Equal exactly when ==.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct Codec<content::SemVer> {
  static std::string expecting() { return "a semantic version string"; }
  static ReadResult<content::SemVer> read_text(TextReader& in);
  static ReadResult<content::SemVer> read_value(const Value& v);
  static void write(Writer& out, const content::SemVer& v) { out.string(v.to_string()); }
  static Result<Value> to_value(const content::SemVer& v) { return Value(v.to_string()); }
};

}  // namespace nuvel::json
