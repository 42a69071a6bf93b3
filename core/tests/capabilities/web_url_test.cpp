// Addresses read as a browser reads them: what the page tools compare and open is the normalised text.
#include "capabilities/web_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::web_url {
namespace {

TEST(WebUrlTest, AddressesAreNormalisedAsBrowsersNormaliseThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the normalised text, or the error
    bool parses;
  };
  const Case cases[] = {
      {"scheme and host lower-cased, empty path", "HTTP://Example.COM", "http://example.com/", true},
      {"default port dropped", "https://example.com:443/a", "https://example.com/a", true},
      {"empty port dropped", "http://example.com:/a", "http://example.com/a", true},
      {"other port kept", "http://example.com:8080", "http://example.com:8080/", true},
      {"surrounding blanks and inner line breaks", " \thttp://exa\nmple.com/a\r\n ", "http://example.com/a", true},
      {"backslashes are slashes", "http:\\\\example.com\\a\\b", "http://example.com/a/b", true},
      {"missing slashes", "https:example.com", "https://example.com/", true},
      {"extra slashes", "https:///example.com/x", "https://example.com/x", true},
      {"shortened IPv4", "http://127.1/", "http://127.0.0.1/", true},
      {"hexadecimal IPv4", "http://0x7f.0.0.1/", "http://127.0.0.1/", true},
      {"one number IPv4", "http://2130706433/", "http://127.0.0.1/", true},
      {"octal IPv4 part", "http://0177.0.0.1/", "http://127.0.0.1/", true},
      {"IPv4 with a trailing dot", "http://8.8.8.8./", "http://8.8.8.8/", true},
      {"IPv4 part too large", "http://1.2.3.256/", "invalid IPv4 address", false},
      {"a name that ends in a number", "http://example.1/", "invalid IPv4 address", false},
      {"percent-encoded host", "http://ex%61mple.com/", "http://example.com/", true},
      {"international host", "http://bücher.example/", "http://xn--bcher-kva.example/", true},
      {"non-ASCII path", "http://example.com/é", "http://example.com/%C3%A9", true},
      {"characters RFC 3986 lacks", "http://example.com/a b|c?q=\"x\"", "http://example.com/a%20b%7Cc?q=%22x%22",
       true},
      {"dot segments", "http://example.com/a/./b/../c", "http://example.com/a/c", true},
      {"IPv6 canonical", "http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/", true},
      {"empty credentials dropped", "http://:@example.com/", "http://example.com/", true},
      {"empty password dropped", "http://user:@example.com/", "http://user@example.com/", true},
      {"forbidden host character", "http://exa%20mple.com/", "invalid host", false},
      {"no host", "http://", "invalid host", false},
      {"port out of range", "http://example.com:65536/", "invalid port number", false},
      {"relative", "example.com/path", "relative URL without a base", false},
      {"other schemes keep their form", "FTP://example.com/x", "ftp://example.com/x", true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_web_url(c.text);
    if (c.parses) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(text_of(*parsed), c.expected) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name << ": " << text_of(*parsed);
      EXPECT_EQ(parsed.error().message, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvel::web_url
