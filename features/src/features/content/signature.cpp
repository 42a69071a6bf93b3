#include "features/content/signature.hpp"

#include <sodium.h>

#include <cstdlib>

#include "support/base64.hpp"

namespace nuvel::content {
namespace {

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string catalog_public_key() {
#if defined(NUVEL_DEV_HOSTS)
  const char* test_key = std::getenv(std::string(kTestCatalogKeyVariable).c_str());
  if (test_key != nullptr && *test_key != '\0') return test_key;
#endif
  return std::string(kCatalogPublicKey);
}

Error signature_failure() { return fail("catalog signature verification failed"); }

Result<void> verify_signature(std::string_view message, std::string_view signature_text,
                              std::string_view public_key_text) {
  auto key = util::base64_decode(trim_white_space(public_key_text));
  if (!key) return fail("invalid catalog public key: " + key.error().message);
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail("catalog public key must be 32 bytes");
  auto signature = util::base64_decode(trim_white_space(signature_text));
  if (!signature) return fail("invalid catalog signature: " + signature.error().message);
  if (signature->size() != crypto_sign_BYTES) return fail("catalog signature must be 64 bytes");
  if (sodium_init() < 0) return fail("invalid catalog public key: the signature library could not start");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // The key is checked apart first so that a key that is no usable point is reported as a bad key rather
  // than as a bad signature. libsodium counts the small-order points (and non-canonical encodings) among
  // them: no signature could be trusted under such a key.
  if (crypto_core_ed25519_is_valid_point(key_bytes) == 0)
    return fail("invalid catalog public key: the key is no valid Ed25519 point");
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key_bytes) != 0) {
    return signature_failure();
  }
  return {};
}

}  // namespace nuvel::content
