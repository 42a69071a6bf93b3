#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::util {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RefusesTextThatIsNotCanonical) {
  for (const char* text : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zg===",     // padding too long
           "Zh==",      // unused bits set
           "Zm9v\n",    // line break
           " Zm9v",     // white space
           "Zm9v_-==",  // URL-safe alphabet
           "Z",         // a lone character
       }) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, "invalid base64 text");
  }
}

}  // namespace
}  // namespace nuvel::util
