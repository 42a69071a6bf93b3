// The URL safety rules of page opening and fetching, in their order, and the addresses a fetch may not
// connect to.
#include "agent/transport/web/url_safety.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::runtime::web {
namespace {

namespace ip = boost::asio::ip;

// Two tables and a few single checks fix which addresses the web code agrees to open or to connect
// to. The first table sends whole URL texts through parse_open_url and compares the normalised URL
// or the exact refusal text, so a change of wording or of rule order shows up here. The second
// gives parsed addresses to the open rule and the fetch rule side by side, and the fetch rule
// refuses more of them. The remaining checks cover IPv4 addresses carried inside IPv6 and the host
// name taken from a URL for the logs.
constexpr std::string_view kLocalhost = "refusing to open localhost URLs";
constexpr std::string_view kPrivateIp = "refusing to open private or non-routable IP addresses";
// A leading zero is ambiguous because some parsers read it as octal: 010 is ten in decimal but
// eight in octal. The rule looks at single labels, so 010.example.com is refused although it is a
// name, while 10.example.com passes.
constexpr std::string_view kNumeric = "refusing ambiguous numeric IP host forms";

TEST(UrlSafetyTest, TheRulesInTheirOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the normalised URL, or the refusal
    bool allowed;
  };
  const Case cases[] = {
      // 1: the scheme
      {"ftp", "ftp://example.com/", "refusing to open a non-http(s) URL", false},
      {"javascript", "javascript:alert(1)", "refusing to open a non-http(s) URL", false},
      {"capital scheme passes", "HTTPS://Example.com", "https://example.com/", true},
      // 2 is unreachable for http(s) through the parser, which refuses an empty host itself
      {"no host", "http://", "invalid URL: invalid host", false},
      // 3: credentials
      {"user name only", "http://user@example.com/", "refusing to open a URL with embedded credentials", false},
      {"password only", "http://:secret@example.com/", "refusing to open a URL with embedded credentials", false},
      {"empty user and password", "http://:@example.com/", "http://example.com/", true},
      // 5: numeric forms
      {"leading-zero label beside a name", "http://010.example.com/", std::string(kNumeric), false},
      {"digit label without a zero", "http://10.example.com/", "http://10.example.com/", true},
      // 6: localhost
      {"localhost", "http://localhost/", std::string(kLocalhost), false},
      {"localhost with a port", "http://localhost:8080/x", std::string(kLocalhost), false},
      {"localhost with a trailing dot", "http://localhost./", std::string(kLocalhost), false},
      {"a name under localhost", "http://app.localhost/", std::string(kLocalhost), false},
      {"LOCALHOST", "http://LOCALHOST/", std::string(kLocalhost), false},
      // 7: single labels
      {"single label", "http://intranet/", "refusing to open single-label intranet hosts", false},
      // 8: private names
      {".local", "http://printer.local/", "refusing to open private network hostnames", false},
      {".lan", "http://nas.lan/", "refusing to open private network hostnames", false},
      {".corp", "http://wiki.corp/", "refusing to open private network hostnames", false},
      {".internal", "http://metadata.google.internal/", "refusing to open private network hostnames", false},
      // 9: addresses
      {"10/8", "http://10.1.2.3/", std::string(kPrivateIp), false},
      {"172.16/12", "http://172.31.0.1/", std::string(kPrivateIp), false},
      {"192.168/16", "http://192.168.1.1/", std::string(kPrivateIp), false},
      {"100.64/10", "http://100.100.0.1/", std::string(kPrivateIp), false},
      {"224/4", "http://224.0.0.1/", std::string(kPrivateIp), false},
      {"link-local metadata", "http://169.254.169.254/latest", std::string(kPrivateIp), false},
      {"0.0.0.0", "http://0.0.0.0/", std::string(kPrivateIp), false},
      {"broadcast", "http://255.255.255.255/", std::string(kPrivateIp), false},
      {"shortened loopback", "http://127.1/", std::string(kPrivateIp), false},
      {"hexadecimal loopback", "http://0x7f000001/", std::string(kPrivateIp), false},
      {"IPv6 loopback", "http://[::1]/", std::string(kPrivateIp), false},
      {"IPv6 link-local", "http://[fe80::1]/", std::string(kPrivateIp), false},
      {"IPv6 unique local", "http://[fd00::1]/", std::string(kPrivateIp), false},
      {"IPv6 multicast", "http://[ff02::1]/", std::string(kPrivateIp), false},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]/", std::string(kPrivateIp), false},
      {"IPv4-compatible private", "http://[::10.0.0.1]/", std::string(kPrivateIp), false},
      {"NAT64 private", "http://[64:ff9b::192.168.0.1]/", std::string(kPrivateIp), false},
      {"public IPv4", "http://8.8.8.8/", "http://8.8.8.8/", true},
      {"just past 172.16/12", "http://172.32.0.1/", "http://172.32.0.1/", true},
      {"just past 100.64/10", "http://100.128.0.1/", "http://100.128.0.1/", true},
      {"240/4 may be opened", "http://240.0.0.1/", "http://240.0.0.1/", true},
      {"documentation IPv6", "http://[2001:db8::1]/", "http://[2001:db8::1]/", true},
      {"IPv4-mapped public", "http://[::ffff:8.8.8.8]/", "http://[::ffff:8.8.8.8]/", true},
      // 10
      {"an ordinary page", "  https://www.example.com/a?b=c#d  ", "https://www.example.com/a?b=c#d", true},
  };
  for (const Case& c : cases) {
    const Result<std::string> parsed = parse_open_url(c.text);
    if (c.allowed) {
      // The assertion stops the test before a missing value is read. The error text streamed after
      // it is evaluated only on failure, when an error is present.
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, c.expected) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name << ": " << *parsed;
      EXPECT_EQ(parsed.error().message, c.expected) << c.name;
    }
  }
}

TEST(UrlSafetyTest, AFetchConnectsOnlyToPublicAddresses) {
  const struct {
    const char* address;
    bool refused_to_open;
    bool refused_to_fetch;
  } cases[] = {
      {"8.8.8.8", false, false},
      {"127.0.0.1", true, true},
      {"0.1.2.3", false, true},
      {"240.0.0.1", false, true},
      {"255.255.255.254", false, true},
      {"169.254.169.254", true, true},
      {"100.100.100.200", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:240.0.0.1", false, true},
      {"64:ff9b::a00:1", true, true},
      {"::", true, true},
      {"::1", true, true},
      {"2606:4700::1111", false, false},
      {"fd00:ec2::254", true, true},
  };
  for (const auto& c : cases) {
    const ip::address address = ip::make_address(c.address);
    EXPECT_EQ(is_refused_open_address(address), c.refused_to_open) << c.address;
    EXPECT_EQ(is_refused_fetch_address(address), c.refused_to_fetch) << c.address;
  }
  EXPECT_EQ(unwrap_ipv4(ip::make_address("::ffff:1.2.3.4")), ip::make_address("1.2.3.4"));
  EXPECT_EQ(unwrap_ipv4(ip::make_address("::1")), ip::make_address("::1")) << "loopback is not IPv4-compatible";
}

// The host comes out in lower case and without its port. Text that does not parse gives the fixed
// word "unknown", so the raw input is not echoed.
TEST(UrlSafetyTest, TheLoggedHostIsTheParsedOne) {
  EXPECT_EQ(url_host("https://Example.COM:8443/x"), "example.com");
  EXPECT_EQ(url_host("not a url"), "unknown");
}

}  // namespace
}  // namespace nuvel::runtime::web
