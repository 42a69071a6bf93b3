/*
 * Verifies a detached Ed25519 signature with libsodium once the base64 texts of key and signature
 * are decoded. Both lengths are checked before the library gets the raw pointers, because it reads
 * a fixed number of bytes from each.
 */
#include "content/signature.hpp"

#include <sodium.h>

#include <string>

#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace nuvel::schema {

Error signature_failure() { return fail("catalog signature verification failed"); }

Result<void> verify_signature(std::string_view message, std::string_view signature_text,
                              std::string_view public_key_text) {
  auto key = util::base64_decode(util::trim_unicode_whitespace(public_key_text));
  if (!key) return fail("invalid catalog public key: " + key.error().message);
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail("catalog public key must be 32 bytes");
  auto signature = util::base64_decode(util::trim_unicode_whitespace(signature_text));
  if (!signature) return fail("invalid catalog signature: " + signature.error().message);
  if (signature->size() != crypto_sign_BYTES) return fail("catalog signature must be 64 bytes");
  // Returns 1 when the library is already set up, so only a negative result is a failure and
  // calling it on each check is fine.
  if (sodium_init() < 0) return signature_failure();
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // Needs exactly 32 readable bytes, hence its place after the length check. It also refuses
  // non-canonical encodings and points of small order.
  if (crypto_core_ed25519_is_valid_point(key_bytes) != 1) {
    return fail("invalid catalog public key: not a point of the curve");
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key_bytes) != 0) {
    return signature_failure();
  }
  return {};
}

}  // namespace nuvel::schema
