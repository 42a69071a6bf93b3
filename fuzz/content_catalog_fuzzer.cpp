// The content catalog as the download host or the cache file gives it: the signature check over the raw
// bytes (signed with the test key, so that inputs get past it and reach the reader), the catalog's reading,
// its rules and its validity against a fixed clock. What reads writes back and reads to the same catalog;
// a changed byte fails the signature.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "content/catalog.hpp"
#include "features/content/catalog_verification.hpp"
#include "features/content/signature.hpp"
#include "fuzz_support.hpp"
#include "testing/content_signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvel;
  const std::string_view text = fuzz::as_text(data, size);
  static const std::string key = testing::test_public_key_text();
  const std::string signature = testing::sign_with_test_key(text);
  auto verified = content::verify_and_parse_catalog(text, signature, key);
  auto read = content::read_catalog(text);
  NUVEL_FUZZ_EXPECT(bool(read) || !verified);
  if (read) {
    const std::string written = json::write_compact(*read);
    auto again = content::read_catalog(written);
    NUVEL_FUZZ_EXPECT(again && *again == *read);
    (void)content::check_catalog_validity(
        *read, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000)); });
    NUVEL_FUZZ_EXPECT(bool(content::validate_catalog(*read)) == bool(verified));
  }
  if (!text.empty()) {
    std::string changed(text);
    changed[0] = static_cast<char>(changed[0] ^ 0x20);
    NUVEL_FUZZ_EXPECT(content::verify_signature(changed, signature, key).error().message ==
                      "catalog signature verification failed");
  }
  return 0;
}
