#include "capabilities/http_redirects.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

namespace nuvel::http {
namespace {

boost::urls::url url_of(const char* text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

TEST(HttpRedirects, OnlyTheFiveRedirectStatusesAreFollowed) {
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status)) << status;
  for (int status : {200, 300, 304, 305, 306, 309, 400}) EXPECT_FALSE(is_redirect_status(status)) << status;
}

TEST(HttpRedirects, LocationResolvesAgainstTheUrlThatGaveIt) {
  struct Case {
    const char* name;
    const char* current;
    const char* location;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"absolute path", "https://api.example.com/a/b?q=1", "/c", "https://api.example.com/c"},
      {"relative path", "https://api.example.com/a/b?q=1", "d?e=2", "https://api.example.com/a/d?e=2"},
      {"network path", "https://api.example.com/a", "//cdn.example.com/y", "https://cdn.example.com/y"},
      {"other origin", "https://api.example.com/a", "https://other.example:8443/x",
       "https://other.example:8443/x"},
      {"http up to https", "http://127.0.0.1:8080/a", "https://127.0.0.1:8443/b", "https://127.0.0.1:8443/b"},
      {"http to http", "http://127.0.0.1:8080/a", "/b", "http://127.0.0.1:8080/b"},
  };
  for (const Case& c : cases) {
    auto target = redirect_target(url_of(c.current), c.location);
    ASSERT_TRUE(target) << c.name << ": " << target.error().message;
    EXPECT_EQ(target->buffer(), c.target) << c.name;
  }
}

TEST(HttpRedirects, UnusableOrDowngradingLocationsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    const char* location;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"https to http", "http://api.example.com/x",
       "redirect from https to http refused: http://api.example.com/x"},
      {"another scheme", "ftp://files.example.com/x",
       "redirect to ftp://files.example.com/x: scheme ftp is not http or https"},
      {"no host", "https:///x", "redirect to https:///x: no host"},
      {"not a reference", "/a b", "invalid redirect location /a b: "},
  };
  for (const Case& c : cases) {
    auto target = redirect_target(url_of("https://api.example.com/a"), c.location);
    ASSERT_FALSE(target) << c.name;
    EXPECT_EQ(target.error().kind, FailureKind::redirect) << c.name;
    EXPECT_EQ(target.error().message.substr(0, c.message_start.size()), c.message_start) << c.name;
  }
}

TEST(HttpRedirects, NextHopKeepsCredentialsOnlyWithinTheOriginAndABodyOnlyFor307And308) {
  struct Case {
    const char* name;
    int status;
    const char* method;
    const char* from;
    const char* to;
    const char* next_method;
    bool keeps_body;
    std::vector<std::string> kept_headers;
  };
  const std::vector<std::string> all = {"Authorization", "Cookie", "Proxy-Authorization", "Content-Type",
                                        "X-Trace"};
  const std::vector<std::string> without_credentials = {"Content-Type", "X-Trace"};
  const std::vector<std::string> without_body_headers = {"Authorization", "Cookie", "Proxy-Authorization",
                                                         "X-Trace"};
  const std::vector<Case> cases = {
      {"307 within the origin", 307, "POST", "https://a.example/x", "https://a.example/y", "POST", true, all},
      {"308 to another host", 308, "PUT", "https://a.example/x", "https://b.example/y", "PUT", true,
       without_credentials},
      {"another port", 307, "POST", "https://a.example/x", "https://a.example:8443/y", "POST", true,
       without_credentials},
      {"another scheme", 307, "POST", "http://a.example/x", "https://a.example/y", "POST", true,
       without_credentials},
      {"default port written out", 307, "POST", "https://a.example:443/x", "https://A.EXAMPLE/y", "POST",
       true, all},
      {"302 makes a POST a GET", 302, "POST", "https://a.example/x", "https://a.example/y", "GET", false,
       without_body_headers},
      {"303 makes a DELETE a GET", 303, "DELETE", "https://a.example/x", "https://a.example/y", "GET", false,
       without_body_headers},
      {"301 to another origin",
       301,
       "POST",
       "https://a.example/x",
       "https://b.example/y",
       "GET",
       false,
       {"X-Trace"}},
      {"301 keeps HEAD", 301, "HEAD", "https://a.example/x", "https://a.example/y", "HEAD", false,
       without_body_headers},
  };
  for (const Case& c : cases) {
    std::string method = c.method;
    std::string body = "payload";
    Headers headers = {{"Authorization", "Token t"},
                       {"cookie", "c=1"},
                       {"Proxy-Authorization", "Basic p"},
                       {"Content-Type", "text/plain"},
                       {"X-Trace", "1"}};
    prepare_redirected_hop(c.status, url_of(c.from), url_of(c.to), method, headers, body);
    EXPECT_EQ(method, c.next_method) << c.name;
    EXPECT_EQ(body, c.keeps_body ? "payload" : "") << c.name;
    std::vector<std::string> kept;
    for (const Header& header : headers) kept.push_back(header.name == "cookie" ? "Cookie" : header.name);
    EXPECT_EQ(kept, c.kept_headers) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::http
