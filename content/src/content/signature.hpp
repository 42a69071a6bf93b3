// The one Ed25519 check of the signed documents the desktop downloads: the content catalog and the
// application update feed are each verified with it, over the exact bytes received and with their own
// public key. Key and signature arrive as base64 texts (white space around them is trimmed). The messages
// name the catalog whichever document is checked; the update feed puts its own lead-in before them.
//
// Threading: pure; any thread.
#pragma once

#include <string_view>

#include "support/result.hpp"

namespace nuvel::schema {

// RFC 8032 Ed25519 over `message`. Errors, the first that applies:
//   "invalid catalog public key: " + the base64 decoder's text; "catalog public key must be 32 bytes"
//   "invalid catalog signature: " + the base64 decoder's text; "catalog signature must be 64 bytes"
//   "invalid catalog public key: not a point of the curve"
//   "catalog signature verification failed" (a wrong signature, a non-canonical scalar, another message)
Result<void> verify_signature(std::string_view message, std::string_view signature_text,
                              std::string_view public_key_text);

// "catalog signature verification failed".
Error signature_failure();

}  // namespace nuvel::schema
