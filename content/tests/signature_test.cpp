/*
 * Runs the signature check against a message signed with the test feed key. Each failing case
 * spoils a single input and leaves the others valid, so the expected message belongs to that input
 * alone.
 */
#include "content/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"
#include "testing/update_feed_signing.hpp"

namespace nuvel::schema {
namespace {

using testing::kFeedTestPublicKeyBase64;
using testing::sign_feed;

TEST(SignatureCheck, OverTheExactBytesWithTheKeyAndSignatureAsBase64Texts) {
  const std::string message = R"({"schema_version":1})";
  const std::string signature = sign_feed(message);
  const std::string key(kFeedTestPublicKeyBase64);
  std::string flipped = util::base64_decode(signature).value();
  // Flipping the lowest bit of one byte keeps the signature at 64 bytes, so it passes the length
  // check and is refused by the verification itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // Any other 32 bytes that are a point of the curve: the base point.
  const std::string other_key = util::base64_encode(std::string("\x58") + std::string(31, '\x66'));
  // Lengths of 31 and 63 bytes are one short of what is needed. Thirty-two bytes of 0xff have the
  // right length, so that key gets as far as the curve check, and its signature has to be well
  // formed because both signature checks come earlier.
  const struct {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    const char* error;  // nullptr: verified
  } cases[] = {
      {"signed bytes", message, signature, key, nullptr},
      {"blanks and a line break around key and signature", message, " " + signature + "\n", "\t" + key + "\n",
       nullptr},
      {"one byte more", message + " ", signature, key, "catalog signature verification failed"},
      {"one bit of the signature changed", message, util::base64_encode(flipped), key,
       "catalog signature verification failed"},
      {"another key", message, signature, other_key, "catalog signature verification failed"},
      {"key not base64", message, signature, "not base64!",
       "invalid catalog public key: invalid base64 text"},
      {"key of 31 bytes", message, signature, util::base64_encode(std::string(31, 'k')),
       "catalog public key must be 32 bytes"},
      {"signature not base64", message, "%%%", key, "invalid catalog signature: invalid base64 text"},
      {"signature of 63 bytes", message, util::base64_encode(std::string(63, 's')), key,
       "catalog signature must be 64 bytes"},
      {"key that is no point of the curve", message, signature, util::base64_encode(std::string(32, '\xff')),
       "invalid catalog public key: not a point of the curve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is passed as it stands: white space is trimmed from key and signature only,
    // which is why one added blank makes the message fail.
    const Result<void> verified = verify_signature(c.message, c.signature, c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      // Ends the test if the check passed by mistake, because there would be no error to read on
      // the next line.
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace nuvel::schema
