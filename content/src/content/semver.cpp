/*
 * Parses, prints and orders semantic versions, and reads them from JSON strings. Parsing cuts the
 * text into numbers, pre-release and build, and checks each piece before it is stored, so the
 * comparisons can rely on pre-release numbers without leading zeros. Both JSON readers go through
 * the same parser, so a version in a record obeys the same rules as one parsed directly.
 */
#include "content/semver.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace nuvel::content {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well, so the parsing functions refuse empty pieces before they rely on
// it.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Keeps empty pieces, so `1..2` gives `1`, an empty piece and `2`, and an empty text gives one
// empty piece; the callers can then name what is missing. The pieces are views into the given
// text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view role) {
  const std::string the = "the " + std::string(role) + " number";
  if (text.empty()) return fail(the + " is empty");
  if (!all_digits(text)) return fail(the + " holds a character other than a digit");
  if (text.size() > 1 && text[0] == '0') return fail(the + " has a leading zero");
  std::uint64_t value = 0;
  // Only digits reach this point, so the one failure left is a value above 18446744073709551615.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (ec != std::errc()) return fail(the + " does not fit in 64 bits");
  return value;
}

// Checks the identifiers of a pre-release (numeric ones without leading zeros) or of build metadata.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const std::string_view part = pre_release ? "pre-release" : "build";
  if (text.empty())
    return fail(pre_release ? "the pre-release after `-` is empty" : "the build metadata after `+` is empty");
  std::vector<std::string> identifiers;
  const auto parts = split_dots(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string which = std::string(part) + " identifier " + std::to_string(i + 1);
    const auto id = parts[i];
    if (id.empty()) return fail(which + " is empty");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return fail(which + " holds a character other than ASCII letters, digits and `-`");
    // Build metadata may keep leading zeros: `01` is refused in a pre-release but taken in a
    // build. `0a` passes in both, as it is not all digits.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail(which + " is numeric and has a leading zero");
    identifiers.emplace_back(id);
  }
  return identifiers;
}

// Pre-release identifiers that are all digits compare as numbers of any length; without leading zeros a
// longer one is the larger.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Sizes decide first because byte order alone would put `10` before `9`; with equal lengths,
    // byte order is numeric order.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with a letter or hyphen, so `99` comes before `a`.
  if (a_numeric) return std::weak_ordering::less;
  if (b_numeric) return std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return fail("the text is empty");
  if (text[0] == 'v' || text[0] == 'V') return fail("a leading `v` is not part of a version");

  // The build is cut off before the hyphen is looked for, because build identifiers may hold
  // hyphens: `1.0.0+a-b` has no pre-release. Only the first hyphen before the `+` separates, so
  // `1.2.3-rc-1.4+b-7` gives the numbers `1.2.3`, the pre-release `rc-1` and `4`, and the build
  // `b-7`.
  const auto plus = text.find('+');
  const std::string_view before_build = text.substr(0, plus);
  const auto dash = before_build.find('-');
  const std::string_view core = before_build.substr(0, dash);

  const auto numbers = split_dots(core);
  if (numbers.size() != 3)
    return fail("it needs three numbers major.minor.patch, found " + std::to_string(numbers.size()));

  SemVer version;
  static constexpr std::array<std::string_view, 3> kRoles{"major", "minor", "patch"};
  std::array<std::uint64_t*, 3> targets{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], kRoles[i]);
    if (!number) return number.error();
    *targets[i] = *number;
  }
  if (dash != std::string_view::npos) {
    auto identifiers = parse_identifiers(before_build.substr(dash + 1), true);
    if (!identifiers) return identifiers.error();
    version.pre_release = std::move(*identifiers);
  }
  if (plus != std::string_view::npos) {
    auto identifiers = parse_identifiers(text.substr(plus + 1), false);
    if (!identifiers) return identifiers.error();
    version.build = std::move(*identifiers);
  }
  return version;
}

// For a parsed version this gives back the very text that was parsed, since parsing refuses
// leading zeros in the three numbers and keeps identifiers as written.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto append = [&out](char lead, const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      if (i > 0) out += '.';
      out += identifiers[i];
    }
  };
  append('-', pre_release);
  append('+', build);
  return out;
}

// Ignores the build, so `1.0.0+a` and `1.0.0+b` are equivalent here though not equal; hence the
// weak ordering.
std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: `1.0.0-alpha` comes before
  // `1.0.0-alpha.1`.
  return a.pre_release.size() <=> b.pre_release.size();
}

// Breaks precedence ties by build, so the result is equal only when every number and identifier is
// the same. A version without a build comes before the same one with a build.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  const auto common = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.build[i], b.build[i]); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.build.size() <=> b.build.size();
}

}  // namespace nuvel::content

namespace nuvel::json {

namespace {

// Puts the parser's reason in brackets after the expected form, so the JSON error tells which part
// of the version was refused.
ReadResult<content::SemVer> refuse_or_take(std::string_view text) {
  auto version = content::SemVer::parse(text);
  if (!version) {
    return invalid_value(describe_string(text),
                         Codec<content::SemVer>::expecting() + " (" + version.error().message + ")");
  }
  return std::move(*version);
}

}  // namespace

ReadResult<content::SemVer> Codec<content::SemVer>::read_text(TextReader& in) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error("EOF while parsing a value");
  if (*peek != '"') return in.invalid_type_here(expecting());
  // Takes the opening quote, which the check above only peeked at, before the string's body is
  // read.
  in.eat();
  auto text = in.parse_string_body();
  if (!text) return text.error();
  auto version = refuse_or_take(*text);
  if (!version) return in.fix(version.error());
  return version;
}

// The counterpart of read_text for an already built JSON value; with no reader at hand, its error
// is returned without the `fix` step.
ReadResult<content::SemVer> Codec<content::SemVer>::read_value(const Value& v) {
  if (!v.is_string()) return invalid_type(describe(v), expecting());
  return refuse_or_take(v.as_string());
}

}  // namespace nuvel::json
