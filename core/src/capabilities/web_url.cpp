/*
 * Turns address text into an owned URL object by first rewriting it as text that an RFC 3986
 * parser accepts. parse_absolute converts only non-ASCII characters, parses, then checks the port.
 * parse_web_url strips white space, picks out the scheme and, for http and https, has
 * rebuild_special split the text and repair the user information, host and rest separately; the
 * rebuilt string goes through parse_absolute, and the result is normalised in place. Other schemes
 * skip the rebuilding. No state is kept between calls, and failures travel back as Result values.
 */
#include "capabilities/web_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::web_url {
namespace {

namespace urls = boost::urls;

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii(std::string_view text) {
  // char may be signed; without the cast, bytes from 0x80 up could be negative and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with is_hex_digit; other characters fall through to the last line
// and give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}


void append_percent_byte(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// Leaves ASCII alone, '%' included, so escapes already in the text are not encoded twice: "/ä%20"
// in UTF-8 becomes "/%C3%A4%20".
void append_non_ascii_encoded(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      append_percent_byte(out, byte);
    }
  }
}

Result<std::string> idna_to_ascii(std::string_view host) {
  const std::string host_text(host);
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(host_text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return fail("invalid international domain name");
  }
  // The library allocated the result, so it is copied and then released with the library's own
  // function.
  std::string out(ascii);
  idn2_free(ascii);
  return out;
}

// The URL parser reads RFC 3986 text, which is ASCII only. An address typed by a person may hold an
// international host name or non-ASCII path characters, so those are put into their ASCII forms first, as
// a browser would: the host through IDNA (which also lower-cases it), everything else percent-encoded.
Result<std::string> to_ascii_form(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  const std::size_t colon = text.find(':');
  const bool has_authority = colon != std::string_view::npos && text.substr(colon + 1, 2) == "//";
  if (!has_authority) {
    append_non_ascii_encoded(out, text);
    return out;
  }
  const std::size_t authority_begin = colon + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority_begin), text.size());
  const std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  const std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
  std::size_t host_end = authority.size();
  // A bracketed IPv6 literal has colons of its own, so the search for a port is skipped and the
  // piece runs to the end of the authority.
  if (authority.substr(host_begin, 1) != "[")
    host_end = std::min(authority.find(':', host_begin), authority.size());
  const std::string_view host = authority.substr(host_begin, host_end - host_begin);

  append_non_ascii_encoded(out, text.substr(0, authority_begin + host_begin));
  if (is_ascii(host)) {
    out.append(host);
  } else {
    NUVEL_TRY(ascii, idna_to_ascii(host));
    out.append(ascii);
  }
  append_non_ascii_encoded(out, text.substr(authority_begin + host_end));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// The browser's reading of http and https addresses
// ---------------------------------------------------------------------------------------------------------

bool is_special(std::string_view lower_scheme) { return lower_scheme == "http" || lower_scheme == "https"; }

bool is_scheme(std::string_view text) {
  if (text.empty()) return false;
  const char first = util::to_lower_ascii(text.front());
  if (first < 'a' || first > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const char l = util::to_lower_ascii(c);
    return (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.';
  });
}

// Characters that no host name may hold once decoded.
bool is_forbidden_host_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'. Otherwise the '%' stays in the output, where
    // is_forbidden_host_char counts it as forbidden.
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
        is_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 address in the forms browsers accept: decimal, octal with a leading 0, hexadecimal
// with 0x. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A prefix counts only when something follows the first '0', so "0" stays decimal. "0x" alone
  // leaves no digits and reads as 0, while "08" is refused because 8 is not an octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keeps it from overflowing
  }
  return value;
}

// Whether the host's last label (a trailing empty one aside) is a number, which makes the host an IPv4
// address to a browser.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels = host_labels(host);
  // host_labels gives at least one label, so back() is valid. "1.2.3.4." loses its empty last
  // label and still ends in a number.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex_digit);
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> labels = host_labels(host);
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (labels.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    const std::optional<std::uint64_t> number = ipv4_number(label);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills the bytes that the earlier ones leave. "127.1" has two numbers, so the
  // last must be below 2^24 (8 * (5 - 2) bits), and the address is 1 + (127 << 24) = 2130706433,
  // written as 127.0.0.1. The limit is 256 with four numbers and 2^32 with one; ipv4_number's cap
  // for oversized values is 2^32, so they fail at every length.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A host name (not an IPv6 literal) as a browser makes it: decoded, mapped to ASCII, checked, and read as
// an IPv4 address when it ends in a number.
Result<std::string> browser_host(std::string_view raw) {
  const std::string decoded = percent_decode(raw);
  // Escapes can decode to arbitrary bytes, while the IDNA mapping takes UTF-8.
  if (!util::is_valid_utf8(decoded)) return fail("invalid host");
  std::string ascii;
  if (is_ascii(decoded)) {
    ascii = util::to_lower_ascii(decoded);
  } else {
    auto mapped = idna_to_ascii(decoded);
    if (!mapped) return mapped.error();
    ascii = std::move(*mapped);
  }
  // The checks look at the mapped name, not the typed one, since the mapped one ends up in the
  // URL.
  if (ascii.empty()) return fail("invalid host");
  for (char c : ascii)
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid host");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Characters that a browser keeps in a path, query or fragment but an RFC 3986 URL cannot hold.
void append_encoded_rest(std::string& out, std::string_view rest) {
  enum class Part { path, query, fragment } part = Part::path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    const auto byte = static_cast<unsigned char>(c);
    // In the path a backslash is written as a slash; after the first '?' or '#' it stays a
    // backslash, which kUnfit turns into "%5C".
    if (part == Part::path && c == '\\') c = '/';
    if (part == Part::path && c == '?') {
      part = Part::query;
      out.push_back(c);
      continue;
    }
    // Only the first '#' starts the fragment; a later one is found in kUnfit and becomes "%23".
    if (part != Part::fragment && c == '#') {
      part = Part::fragment;
      out.push_back(c);
      continue;
    }
    static constexpr std::string_view kUnfit = "\"<>`{}|^\\[]#";
    // A '%' without two hex digits after it is itself encoded, so "100%" becomes "100%25" while
    // "%20" passes unchanged.
    const bool bad_percent =
        c == '%' && !(i + 2 < rest.size() && is_hex_digit(rest[i + 1]) &&
                      is_hex_digit(rest[i + 2]));
    const bool quote_in_query = part == Part::query && c == '\'';
    if (byte >= 0x80 || byte <= 0x20 || byte == 0x7F || kUnfit.find(c) != std::string_view::npos || bad_percent ||
        quote_in_query) {
      append_percent_byte(out, byte);
    } else {
      out.push_back(c);
    }
  }
}

// Receives what stands before the last '@', so an earlier '@' is part of it: "a@b@host" gives
// "a%40b". A ':' is left alone because it divides user name and password.
void append_encoded_userinfo(std::string& out, std::string_view userinfo) {
  static constexpr std::string_view kUnfit = "\"<>`{}|^\\[]#/?@";
  for (char c : userinfo) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte <= 0x20 || byte == 0x7F || kUnfit.find(c) != std::string_view::npos) {
      append_percent_byte(out, byte);
    } else {
      out.push_back(c);
    }
  }
}

// The special address rebuilt in RFC 3986 form: "scheme://" + user information + host + port + the rest.
Result<std::string> rebuild_special(std::string_view scheme, std::string_view after_colon) {
  while (!after_colon.empty() && (after_colon.front() == '/' || after_colon.front() == '\\'))
    after_colon.remove_prefix(1);
  const std::size_t authority_end = std::min(after_colon.find_first_of("/\\?#"), after_colon.size());
  const std::string_view authority = after_colon.substr(0, authority_end);
  const std::string_view rest = after_colon.substr(authority_end);

  // The '@' is found before the port is looked for, because user information may hold a colon too:
  // in "me:pw@host:80" only "host:80" is searched for the port.
  const std::size_t at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  const std::string_view host_and_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t host_end = host_and_port.size();
  if (host_and_port.starts_with('[')) {
    const std::size_t close = host_and_port.find(']');
    if (close == std::string_view::npos) return fail("invalid host");
    host_end = close + 1;
    // Only a port may follow the ']', so "[::1]80" is refused.
    if (host_end < host_and_port.size() && host_and_port[host_end] != ':') return fail("invalid host");
  } else {
    host_end = std::min(host_and_port.find(':'), host_and_port.size());
  }
  const std::string_view raw_host = host_and_port.substr(0, host_end);
  const std::string_view port = host_and_port.substr(host_end);

  std::string out(scheme);
  out += "://";
  if (at != std::string_view::npos) {
    append_encoded_userinfo(out, userinfo);
    out += '@';
  }
  // A bracketed literal is copied as it stands; the parser called by parse_absolute judges it.
  if (raw_host.starts_with('[')) {
    out.append(raw_host);
  } else {
    NUVEL_TRY(host, browser_host(raw_host));
    out += host;
  }
  // port is empty or still has its leading ':'; its value is checked in parse_absolute.
  out.append(port);
  append_encoded_rest(out, rest);
  return out;
}

}  // namespace

// The pieces are views into the caller's text, which must outlive them. Even an empty host gives
// one empty label, and ends_in_number and parse_ipv4 depend on that when they call back().
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

Result<urls::url> parse_absolute(std::string_view text) {
  NUVEL_TRY(ascii, to_ascii_form(text));
  auto parsed = urls::parse_uri(ascii);
  if (!parsed) {
    // The second parse only chooses the message, telling a well-formed relative reference from
    // text that is malformed.
    if (urls::parse_relative_ref(ascii)) return fail("relative URL without a base");
    return fail(parsed.error().message());
  }
  // parsed views the local string ascii, so the result must be an owning copy.
  urls::url url = *parsed;
  if (url.has_port()) {
    std::string_view port = url.port();
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // With leading zeros gone, five digits compare as text in the same order as by value: "65536"
    // is refused, and "00080" counts as "80". An empty port passes.
    if (!digits || port.size() > 5 || (port.size() == 5 && port > "65535")) return fail("invalid port number");
  }
  // With an authority the path must be empty or begin with "/"; the parser lets a port of letters through
  // by reading it as a path, which the check above cannot see.
  if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return fail("invalid port number");
  }
  return url;
}

Result<urls::url> parse_web_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  const std::size_t colon = cleaned.find(':');
  std::string scheme;
  if (colon != std::string::npos && is_scheme(std::string_view(cleaned).substr(0, colon))) {
    scheme = util::to_lower_ascii(std::string_view(cleaned).substr(0, colon));
  }
  // A missing or malformed scheme leaves the string empty, which is not special, so
  // "example.com/a" goes to parse_absolute and fails there as relative.
  if (!is_special(scheme)) {
    NUVEL_TRY(url, parse_absolute(cleaned));
    url.normalize_scheme();
    return url;
  }

  NUVEL_TRY(rebuilt, rebuild_special(scheme, std::string_view(cleaned).substr(colon + 1)));
  NUVEL_TRY(url, parse_absolute(rebuilt));
  // Writing the address back makes its text canonical: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  if (url.host_type() == urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  if (url.user().empty() && url.password().empty()) {
    url.remove_userinfo();
  } else if (url.password().empty()) {
    url.remove_password();
  }
  if (url.has_port()) {
    const std::string_view port = url.port();
    const bool default_port = port.empty() || (scheme == "http" && url.port_number() == 80) ||
                              (scheme == "https" && url.port_number() == 443);
    if (default_port) url.remove_port();
  }
  if (url.encoded_path().empty()) {
    url.set_path_absolute(true);
  } else {
    url.normalize_path();
  }
  return url;
}

}  // namespace nuvel::web_url
