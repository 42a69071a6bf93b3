// Protection of secrets at rest for the current user, standing in for the system's data-protection
// interface. One fixed format, so that every program and tool of the project can read what another wrote:
//   key:       32 random bytes in ${XDG_CONFIG_HOME:-$HOME/.config}/nuvel-protection/user.key, the folder
//              0700 and the file 0600, created on first use and never replaced;
//   protected: nonce (24 bytes) || crypto_secretbox_easy(plaintext, nonce, key)  (XSalsa20-Poly1305).
// Stored values carry the protected bytes as standard Base64 with padding (support/base64.hpp).
//
// Every call reads the key file anew (nothing is cached), so a key that changes on disk is seen at once.
// Safe from any thread, and from several processes at once: concurrent first uses agree on one key. All
// functions block on the file system. The key never leaves this unit, and key buffers are wiped after use;
// wiping a returned plaintext is the caller's business.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::protection {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
// The authentication tag that the secret box adds to the plaintext.
inline constexpr std::size_t kTagBytes = 16;

// ${XDG_CONFIG_HOME:-$HOME/.config}/nuvel-protection/user.key; XDG_CONFIG_HOME counts only when it is an
// absolute path. Error: "Could not locate the protection key: HOME is not set".
Result<std::filesystem::path> key_file_path();

// The protected form of `plaintext` under the current user's key, creating the key on first use. Errors
// name the key file and carry the system's text.
Result<std::string> protect(std::string_view plaintext);

// The plaintext of bytes made by protect with the same key. Errors: the key file's errors (a missing key is
// created, and then nothing it did not protect opens), "protected data is too short", "protected data
// failed authentication (another key, or damaged data)".
Result<std::string> unprotect(std::string_view protected_bytes);

}  // namespace nuvel::protection
