// What the desktop takes from a spoken reply, on any bytes: its voice address (checked against the backend
// base URL before anything is fetched) and the media type of the download. The input is the base URL, a
// line feed, the voice address, a line feed and the Content-Type value. An accepted address is absolute,
// holds no credentials and is of the backend's origin or https on the media host at port 443, and, against
// a base URL of http or https with a host, the text that is requested passes the same check again with the
// same origin; an accepted media type is the
// lower-case "audio/" type (its subtype may be empty) or the octet stream, which is accepted again unchanged
// and has a known file extension.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/web_url.hpp"
#include "features/conversation/voice_cache.hpp"
#include "fuzz_support.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace {

namespace zo = nuvel::conversation;

std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

void check_voice_url(std::string_view backend_base_url, std::string_view voice_url) {
  auto url = zo::validate_voice_url(backend_base_url, voice_url);
  if (!url) {
    NUVEL_FUZZ_EXPECT(!url.error().message.empty());
    return;
  }
  NUVEL_FUZZ_EXPECT(url->has_scheme());
  NUVEL_FUZZ_EXPECT(url->user().empty() && url->password().empty());
  auto backend = nuvel::web_url::parse_absolute(nuvel::util::trim_unicode_whitespace(backend_base_url));
  NUVEL_FUZZ_EXPECT(backend);
  const bool media = nuvel::util::to_lower_ascii(url->scheme()) == "https" &&
                     zo::normalized_url_host(*url) == std::string(zo::kVoiceMediaHost);
  NUVEL_FUZZ_EXPECT(media || zo::same_origin(*backend, *url));
  // A base URL that the settings accept is http or https with a host; against any other the resolved text
  // need not read back.
  const std::string base_scheme = nuvel::util::to_lower_ascii(backend->scheme());
  if ((base_scheme != "http" && base_scheme != "https") || !backend->has_authority() ||
      backend->encoded_host().empty())
    return;
  const std::string requested(url->buffer());
  auto again = zo::validate_voice_url(backend_base_url, requested);
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(zo::same_origin(*again, *url));
}

void check_content_type(std::string_view header_value) {
  const std::optional<std::string> type = zo::voice_content_type(header_value);
  if (!type) return;
  NUVEL_FUZZ_EXPECT(type->find(';') == std::string::npos);
  NUVEL_FUZZ_EXPECT(nuvel::util::to_lower_ascii(*type) == *type);
  NUVEL_FUZZ_EXPECT(type->starts_with("audio/") || *type == "application/octet-stream");
  NUVEL_FUZZ_EXPECT(zo::voice_content_type(*type) == type);
  const std::string extension = zo::voice_file_extension(*type);
  NUVEL_FUZZ_EXPECT(extension == "webm" || extension == "wav" || extension == "ogg" || extension == "m4a" ||
                    extension == "mp3");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = nuvel::fuzz::as_text(data, size);
  const std::string_view backend_base_url = take_line(text);
  const std::string_view voice_url = take_line(text);
  check_voice_url(backend_base_url, voice_url);
  check_content_type(text);
  return 0;
}
