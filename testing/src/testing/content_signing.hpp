// The test signing key pair of content catalogs and update feeds, and signing with it. The private key
// lives here, with the test fixtures, and nowhere in the product; a development build takes the public
// half in place of its built-in key through NUVEL_TEST_CATALOG_PUBLIC_KEY (test_public_key_text()).
// Header-only; any thread.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "support/base64.hpp"

namespace nuvel::testing {

// The seed both halves of the test key pair are made from.
inline constexpr std::array<unsigned char, 32> kTestSigningSeed = {
    0x9d, 0x86, 0xb0, 0x77, 0x4b, 0x4f, 0x76, 0xcf, 0xb7, 0x6b, 0x58, 0x4e, 0x54, 0x30, 0x33, 0x8e,
    0x01, 0xcc, 0x42, 0x14, 0xe1, 0xb1, 0x58, 0x04, 0xb5, 0x56, 0x5f, 0x24, 0xef, 0x57, 0x0f, 0x05};

struct TestKeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

inline TestKeyPair test_key_pair() {
  TestKeyPair pair;
  if (sodium_init() < 0) return pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), kTestSigningSeed.data());
  return pair;
}

// The public key as the program's key text: base64 with a CRLF, as the built-in key is written.
inline std::string test_public_key_text() {
  const TestKeyPair pair = test_key_pair();
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(pair.public_key.data()),
                                              pair.public_key.size())) +
         "\r\n";
}

// The detached signature of `message` as the download host publishes it: base64, with a line feed.
inline std::string sign_with_test_key(std::string_view message) {
  const TestKeyPair pair = test_key_pair();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), pair.secret_key.data());
  return util::base64_encode(
             std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) +
         "\n";
}

}  // namespace nuvel::testing
