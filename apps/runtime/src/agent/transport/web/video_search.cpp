/*
 * Prepares a video search query and picks an id and a title out of the results page by scanning
 * bytes, without parsing the JSON. The two readers start at a byte position the caller supplies,
 * and nothing is kept between calls.
 */
#include "agent/transport/web/video_search.hpp"

#include <array>
#include <utility>

namespace nuvel::runtime::web {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `from` must not be empty, or find would succeed forever. The scan resumes behind the inserted
// text, so a replacement is not itself replaced in the same pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Made unsigned because char may be signed, and a negative value would index outside kHex. "é"
    // is the bytes C3 A9 and becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string take_video_id(std::string_view page, std::size_t position) {
  std::size_t end = position;
  while (end < page.size() && (is_ascii_alnum(page[end]) || page[end] == '-' || page[end] == '_')) ++end;
  // A position past the end gives an empty id; substr would throw there.
  return position < page.size() ? std::string(page.substr(position, end - position)) : std::string();
}

std::optional<std::string> extract_video_title(std::string_view body, std::size_t position) {
  if (position > body.size()) return std::nullopt;
  const std::size_t marker = body.find(kVideoTitleMarker, position);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string title;
  bool escaped = false;
  for (std::size_t i = marker + kVideoTitleMarker.size(); i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"' && !escaped) break;
    // A backslash escapes only the next character: in \" the quote belongs to the title, while in
    // \\" the second backslash is the escaped one and the quote ends it. Backslashes stay in the
    // title, and without a closing quote it runs to the end of the body.
    escaped = c == '\\' && !escaped;
    title.push_back(c);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kReplacements = {{
      {"\\u0026", "&"},
      {"&amp;", "&"},
      {"&#x27;", "'"},
      {"&#39;", "'"},
      {"&quot;", "\""},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&nbsp;", " "},
  }};
  for (const auto& [from, to] : kReplacements) replace_all(title, from, to);
  return title;
}

}  // namespace nuvel::runtime::web
