/*
 * Checks Unicode and ASCII lowering, ASCII-only comparison and SHA-256 hex output against fixed
 * strings, with non-ASCII text written as UTF-8 byte escapes.
 */
#include "support/digest.hpp"
#include "support/unicode_case.hpp"

#include <gtest/gtest.h>

namespace nuvel::util {
namespace {

TEST(UnicodeCase, LowersBeyondAscii) {
  EXPECT_EQ(to_lower_unicode("Headset MICROPHONE"), "headset microphone");
  EXPECT_EQ(to_lower_unicode("\xC3\x89LAN \xCE\xA3\xD0\x96"), "\xC3\xA9lan \xCF\x83\xD0\xB6");  // ÉLAN ΣЖ
  // 0xFF cannot occur in UTF-8: it passes through unchanged, and the letter after it is still
  // lowered.
  EXPECT_EQ(to_lower_unicode("bad\xFFZ"), "bad\xFFz");
  EXPECT_EQ(to_lower_ascii("\xC3\x89Z"), "\xC3\x89z");
}

TEST(UnicodeCase, AsciiComparisonIgnoresOnlyTheCaseOfAsciiLetters) {
  EXPECT_EQ(to_lower_ascii('Q'), 'q');
  EXPECT_EQ(to_lower_ascii('@'), '@');
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equals_ignoring_ascii_case("Content-Length", "Content-Lengths"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));                // 0x5B and 0x7B are not letters
}

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second argument counts digest bytes, not digits: 6 bytes give 12 hex characters.
  EXPECT_EQ(sha256_hex("abc", 6), "ba7816bf8f01");
}

}  // namespace
}  // namespace nuvel::util
