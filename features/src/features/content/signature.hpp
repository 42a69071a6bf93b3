// Ed25519 checks of the signed documents of the download host: the content catalog and the application
// update feed are each published with a detached signature (standard Base64 of 64 bytes) made with a key
// whose public half is built into the program. The check runs over the document's exact bytes as
// received, before anything reads them. The messages name the catalog whichever document is checked.
//
// The built-in keys are public values, not secrets. A development build (NUVEL_DEV_HOSTS) lets tests put
// their own public key in place of a built-in one through an environment variable; a release build has no
// such switch.
//
// Threading: stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::content {

// The built-in content catalog key, as base64 text with its line ending.
inline constexpr std::string_view kCatalogPublicKey = "4PBPjVqjH+AFA9NoU1XqYy9pKCiOCLj1b+F060ECDAg=\r\n";
// Development builds: the public key text of the test signing key pair replaces the built-in catalog key.
inline constexpr std::string_view kTestCatalogKeyVariable = "NUVEL_TEST_CATALOG_PUBLIC_KEY";

// The catalog key this program checks with: the built-in one, or in a development build the test key of
// kTestCatalogKeyVariable when that is set and not empty.
std::string catalog_public_key();

// Verifies `signature_text` (white space around it trimmed) over `message` with `public_key_text`.
// Errors: "invalid catalog public key: " + reason, "catalog public key must be 32 bytes",
// "invalid catalog signature: " + reason, "catalog signature must be 64 bytes",
// "catalog signature verification failed".
Result<void> verify_signature(std::string_view message, std::string_view signature_text,
                              std::string_view public_key_text);

// The error "catalog signature verification failed".
Error signature_failure();

}  // namespace nuvel::content
