#include "agent/state/trace_redaction/trace_redaction.hpp"

#include <algorithm>
#include <array>

#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::trace_redaction {
namespace {

// The normalized keys whose values never reach a trace: credentials, words and media. The last six are
// easy to miss: the API key header and the token fields a backend diagnostic may carry, and the two
// members under which a completed turn records the assistant's words.
constexpr std::array<std::string_view, 33> kSensitiveKeys = {
    "text",
    "image",
    "audio",
    "video",
    "cookie",
    "apikey",
    "passwd",
    "secret",
    "prompt",
    "answer",
    "api_key",
    "content",
    "password",
    "messages",
    "set_cookie",
    "auth_token",
    "transcript",
    "visionimage",
    "access_token",
    "_nuvel_image",
    "image_base64",
    "vision_image",
    "authorization",
    "refresh_token",
    "client_secret",
    "backend_auth_token",
    "proxy_authorization",
    "x_api_key",
    "token",
    "session_token",
    "id_token",
    "final_answer_shown",
    "caption_text",
};

// Applied in this order, each to the text the previous one left.
constexpr std::array<std::string_view, 15> kCredentialMarkers = {
    "authorization:", "proxy-authorization:", "cookie:",        "set-cookie:", "x-api-key:", "api_key=",
    "apikey=",        "access_token=",        "refresh_token=", "password=",   "password:",  "password is ",
    "api key:",       "api key is ",          "bearer ",
};

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kImageDataPrefix = "data:image/";
constexpr std::string_view kBase64Separator = ";base64,";

std::string normalize_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = (c == '-' || c == ' ') ? '_' : util::to_lower_ascii(c);
  return out;
}

// A secret value runs to the first of these bytes or to the end of the text; blanks, commas and semicolons
// belong to it.
bool ends_secret(char c) { return c == '"' || c == '&' || c == '\'' || c == '\n' || c == '\r'; }

std::string apply_marker(std::string_view text, std::string_view marker) {
  // One lower-cased copy of the whole text serves every occurrence: ASCII lower-casing keeps byte
  // positions. A fresh copy of the remaining text per occurrence made a text full of markers cost time
  // quadratic in its length, enough to stall the trace writer on a payload of a few megabytes.
  const std::string lowered = util::to_lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = lowered.find(marker, from);
    if (found == std::string::npos) {
      out.append(text.substr(from));
      return out;
    }
    const std::size_t value_begin = found + marker.size();
    out.append(text.substr(from, value_begin - from));
    out.append(kRedacted);
    std::size_t value_end = value_begin;
    while (value_end < text.size() && !ends_secret(text[value_end])) ++value_end;
    from = value_end;
  }
}

std::string redact_credentials(std::string_view text) {
  std::string redacted(text);
  for (std::string_view marker : kCredentialMarkers) redacted = apply_marker(redacted, marker);
  return redacted;
}

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::uint32_t read_be16(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1]));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view bytes) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, then the first chunk, which must be IHDR: length, type, width, height.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  return std::pair{read_be32(bytes, 16), read_be32(bytes, 20)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::string_view bytes) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return std::nullopt;
  }
  std::size_t at = 2;
  while (at + 1 < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    at += 2;
    // Markers without a segment: restart markers, TEM and a second SOI.
    if ((marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) continue;
    // The image data starts (SOS) or ends (EOI) before any frame header: nothing to read.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    if (at + 2 > bytes.size()) return std::nullopt;
    const std::uint32_t length = read_be16(bytes, at);
    if (length < 2) return std::nullopt;
    // Start-of-frame markers C0 to CF, except DHT (C4), JPG (C8) and DAC (CC), carry the size: length,
    // precision, height, width.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7 || at + 7 > bytes.size()) return std::nullopt;
      return std::pair{read_be16(bytes, at + 5), read_be16(bytes, at + 3)};
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), normalized) != kSensitiveKeys.end();
}

void redact_secrets(json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::array:
      for (json::Value& element : value.as_array()) redact_secrets(element);
      return;
    case json::Value::Kind::object:
      for (auto& [key, member] : value.as_object()) {
        if (is_sensitive_key(key)) {
          member = json::Value(kRedacted);
        } else {
          redact_secrets(member);
        }
      }
      return;
    case json::Value::Kind::string: {
      const std::string& text = value.as_string();
      if (auto digest = redact_image_payloads(text)) {
        value = std::move(*digest);
        return;
      }
      if (text.starts_with(kDataPrefix)) {
        json::Value stub;
        stub.set("media_retained", false);
        value = std::move(stub);
        return;
      }
      std::string redacted = redact_credentials(text);
      if (redacted != text) value = json::Value(std::move(redacted));
      return;
    }
    default:
      return;
  }
}

void redact_record(std::string_view event, json::Value& fields) {
  redact_secrets(fields);
  if (!fields.is_object()) return;
  json::Object& members = fields.as_object();
  // A turn that ended with a provider error records the backend's message, which may quote the user.
  if (event == "turn.completed") {
    if (auto found = members.find("message"); found != members.end()) found->second = json::Value(kRedacted);
  }
  // A refused tool request records its arguments as the backend sent them, untouched by any summary.
  if (event == "tool.request.received") {
    const auto ignored = members.find("ignored");
    const auto arguments = members.find("arguments");
    if (ignored != members.end() && ignored->second.is_bool() && ignored->second.as_bool() &&
        arguments != members.end()) {
      arguments->second = json::Value(kRedacted);
    }
  }
}

std::optional<json::Value> redact_image_payloads(std::string_view text) {
  if (text.size() <= 10 || !text.starts_with(kImageDataPrefix)) return std::nullopt;
  const std::size_t separator = text.find(kBase64Separator, kImageDataPrefix.size());
  if (separator == std::string_view::npos) return std::nullopt;
  // The type is kept, but a data URL's parameters ("image/png;password=...") go through the credential
  // markers like any other text, so that the digest does not carry a secret the URL held.
  const std::string mime_type = redact_credentials(
      "image/" + std::string(text.substr(kImageDataPrefix.size(), separator - kImageDataPrefix.size())));
  auto bytes = util::base64_decode(text.substr(separator + kBase64Separator.size()));
  if (!bytes) return std::nullopt;
  return media_digest(*bytes, mime_type, image_dimensions(*bytes));
}

json::Value media_digest(std::string_view image_bytes, std::string_view mime_type,
                         std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  json::Value digest;
  digest.set("bytes", static_cast<std::uint64_t>(image_bytes.size()));
  digest.set("height", size ? json::Value(size->second) : json::Value());
  digest.set("media_retained", false);
  digest.set("mime_type", json::Value(mime_type));
  digest.set("sha256", sha256_hex(image_bytes));
  digest.set("width", size ? json::Value(size->first) : json::Value());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return util::sha256_hex(bytes); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view bytes) {
  if (auto png = png_dimensions(bytes)) return png;
  return jpeg_dimensions(bytes);
}

}  // namespace nuvel::runtime::trace_redaction
