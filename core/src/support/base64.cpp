#include "support/base64.hpp"

#include <sodium.h>

namespace nuvel::util {

std::string base64_encode(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  text.pop_back();  // the encoder's terminating NUL
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  // libsodium's decoder is strict: it refuses non-zero unused bits, missing or extra padding and, without an
  // ignore set and with no end pointer, any character it did not consume.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid base64 text");
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace nuvel::util
