// The session trace's redaction on any record: the first byte picks the record's event, the rest is its
// payload, parsed as JSON or else taken as one string. After redaction no value under a sensitive key
// survives, no string holds a credential marker that is not followed by "<redacted>", no data URL is kept,
// keys and shape stay as they were, and redacting again changes nothing. The rest of the bytes also go
// through the image header reader and, as a base64 image data URL, through the media digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/state/trace_redaction/trace_redaction.hpp"
#include "fuzz_support.hpp"
#include "support/base64.hpp"
#include "support/unicode_case.hpp"

namespace {

namespace trace = nuvel::runtime::trace_redaction;
namespace json = nuvel::json;

// The events whose records have rules of their own, and one that has none.
constexpr std::array<std::string_view, 3> kEvents = {"turn.completed", "tool.request.received",
                                                     "turn.started"};

constexpr std::array<std::string_view, 15> kCredentialMarkers = {
    "authorization:", "proxy-authorization:", "cookie:",        "set-cookie:", "x-api-key:", "api_key=",
    "apikey=",        "access_token=",        "refresh_token=", "password=",   "password:",  "password is ",
    "api key:",       "api key is ",          "bearer ",
};

bool is_redacted(const json::Value& value) {
  return value.is_string() && value.as_string() == trace::kRedacted;
}

// Every credential marker in the text is followed by the redaction mark.
void expect_no_exposed_secret(std::string_view text) {
  const std::string lowered = nuvel::util::to_lower_ascii(text);
  for (std::string_view marker : kCredentialMarkers) {
    for (std::size_t at = lowered.find(marker); at != std::string::npos; at = lowered.find(marker, at + 1)) {
      NUVEL_FUZZ_EXPECT(std::string_view(lowered).substr(at + marker.size()).starts_with(trace::kRedacted));
    }
  }
}

bool is_media_digest(const json::Value& value) {
  const json::Value* retained = value.find("media_retained");
  return value.is_object() && retained != nullptr && retained->is_bool() && !retained->as_bool();
}

// The members that the rules of particular records blank whatever they hold.
bool blanked_by_record_rule(std::string_view event, const json::Value& record, std::string_view key) {
  if (event == "turn.completed") return key == "message";
  if (event == "tool.request.received") {
    const json::Value* ignored = record.find("ignored");
    return key == "arguments" && ignored != nullptr && ignored->is_bool() && ignored->as_bool();
  }
  return false;
}

// `event` is given for the record's top level only, where the record rules apply.
void expect_redacted(const json::Value& original, const json::Value& redacted, std::string_view event = {}) {
  switch (original.kind()) {
    case json::Value::Kind::object: {
      NUVEL_FUZZ_EXPECT(redacted.is_object());
      NUVEL_FUZZ_EXPECT(original.as_object().size() == redacted.as_object().size());
      for (const auto& [key, member] : original.as_object()) {
        const json::Value* now = redacted.find(key);
        NUVEL_FUZZ_EXPECT(now != nullptr);
        if (trace::is_sensitive_key(key) || blanked_by_record_rule(event, original, key)) {
          NUVEL_FUZZ_EXPECT(is_redacted(*now));
        } else {
          expect_redacted(member, *now);
        }
      }
      return;
    }
    case json::Value::Kind::array: {
      NUVEL_FUZZ_EXPECT(redacted.is_array());
      NUVEL_FUZZ_EXPECT(original.as_array().size() == redacted.as_array().size());
      for (std::size_t i = 0; i < original.as_array().size(); ++i)
        expect_redacted(original.as_array()[i], redacted.as_array()[i]);
      return;
    }
    case json::Value::Kind::string: {
      const std::string& text = original.as_string();
      if (text.starts_with("data:")) {
        NUVEL_FUZZ_EXPECT(is_media_digest(redacted));
        if (const json::Value* mime = redacted.find("mime_type")) {
          NUVEL_FUZZ_EXPECT(mime->is_string());
          expect_no_exposed_secret(mime->as_string());
        }
        return;
      }
      NUVEL_FUZZ_EXPECT(redacted.is_string());
      expect_no_exposed_secret(redacted.as_string());
      return;
    }
    default:
      NUVEL_FUZZ_EXPECT(redacted == original);
      return;
  }
}

// The digest of the bytes as the image of a data URL: their size and digest, and the header's dimensions.
void expect_media_digest_of(std::string_view bytes) {
  const std::string url = "data:image/png;base64," + nuvel::util::base64_encode(bytes);
  auto digest = trace::redact_image_payloads(url);
  NUVEL_FUZZ_EXPECT(digest);
  NUVEL_FUZZ_EXPECT(*digest->find("bytes") == json::Value(bytes.size()));
  NUVEL_FUZZ_EXPECT(*digest->find("sha256") == json::Value(trace::sha256_hex(bytes)));
  NUVEL_FUZZ_EXPECT(*digest->find("mime_type") == json::Value("image/png"));
  const auto size = trace::image_dimensions(bytes);
  NUVEL_FUZZ_EXPECT(*digest->find("width") == (size ? json::Value(size->first) : json::Value()));
  NUVEL_FUZZ_EXPECT(*digest->find("height") == (size ? json::Value(size->second) : json::Value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view event = kEvents[data[0] % kEvents.size()];
  const std::string_view payload = nuvel::fuzz::as_text(data + 1, size - 1);

  auto parsed = json::parse(payload);
  const json::Value original = parsed ? *parsed : json::Value(std::string(payload));
  json::Value redacted = original;
  trace::redact_record(event, redacted);
  expect_redacted(original, redacted, event);

  json::Value twice = redacted;
  trace::redact_record(event, twice);
  NUVEL_FUZZ_EXPECT(twice == redacted);

  expect_media_digest_of(payload);
  return 0;
}
