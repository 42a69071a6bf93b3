// The redaction that makes a session trace safe to keep on disk: credentials (authorization and cookie
// values, API keys, tokens, passwords, secrets), the user's and the assistant's words and every image or
// recording are taken out of a record's payload before the trace writer stores it. Images become a media
// digest object (size, type, SHA-256, never the pixels); other data URLs become a stub.
//
// Threading: pure and stateless; any thread. The trace writer runs it on its own thread only, so that the
// session's tasks never pay for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"

namespace nuvel::runtime::trace_redaction {

inline constexpr std::string_view kRedacted = "<redacted>";

// True when an object member with this key must not keep its value: the key with ASCII letters lower-cased
// and every "-" and blank turned into "_" is one of the credential, word or media keys. Besides the
// credential and media keys this covers the keys under which the session records words ("text",
// "transcript", "final_answer_shown", "caption_text") and the token headers ("x-api-key", "token",
// "session_token", "id_token").
bool is_sensitive_key(std::string_view key);

// Redacts in place: a sensitive member's value, whatever its kind, becomes "<redacted>"; a string that is
// a base64 image data URL becomes its media digest object, any other text beginning "data:" becomes
// {"media_retained": false}, and every other string has the value after each credential marker
// ("authorization:", "cookie:", "bearer ", "password=", ...) replaced by "<redacted>". Keys never change.
void redact_secrets(json::Value& value);

// redact_secrets plus the rules that belong to particular desktop records, whose members carry words
// under ordinary keys: the error message of a "turn.completed" record, and the arguments of a refused
// ("ignored": true) "tool.request.received" record. The trace writer applies this to every record.
void redact_record(std::string_view event, json::Value& fields);

// The media digest object of a "data:image/<subtype>;base64,<canonical base64>" text, or nothing when the
// text is no such URL or its base64 does not decode. Its MIME type goes through the credential markers. Width and height come from a PNG or JPEG header, or
// are null.
std::optional<json::Value> redact_image_payloads(std::string_view text);

// {"bytes", "height", "media_retained": false, "mime_type", "sha256", "width"} for these image bytes;
// width and height null when no size is given.
json::Value media_digest(std::string_view image_bytes, std::string_view mime_type,
                         std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// (width, height) read from the header of a PNG or JPEG image; nothing for anything else or a header that
// cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view bytes);

}  // namespace nuvel::runtime::trace_redaction
