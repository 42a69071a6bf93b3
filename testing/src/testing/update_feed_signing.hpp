// The update feed's test key pair and the signing of test feeds with it. The seed lives only here, with
// the test fixtures; development builds let a test put the public key in place of the program's own
// (app_update::install_test_download_host). Header-only; any thread.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "support/base64.hpp"

namespace nuvel::testing {

inline constexpr std::string_view kFeedTestSeedBase64 = "Z6OmOB3Qya70i5Lya41QX9P/VQgmP4yqraeEkswo/DU=";
inline constexpr std::string_view kFeedTestPublicKeyBase64 = "l2meIuTKL8c+kwLwpMah7BP2jFBNfXVThU1g1RZqdik=";

// The base64 of the Ed25519 signature of `message` with the test seed (or another seed given as base64).
inline std::string sign_feed(std::string_view message, std::string_view seed_base64 = kFeedTestSeedBase64) {
  const std::string seed = util::base64_decode(seed_base64).value();
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret_key, reinterpret_cast<const unsigned char*>(seed.data()));
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

}  // namespace nuvel::testing
