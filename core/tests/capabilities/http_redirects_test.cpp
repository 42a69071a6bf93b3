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

TEST(HttpRedirects, ARequestWithCredentialsABodyOrAnActionStaysInItsOrigin) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    Headers headers;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", "", {{"X-Nuvel-Client-Version", "desktop/2.0.0"}}, false},
      {"plain HEAD", "HEAD", "", {}, false},
      {"Authorization in any case", "GET", "", {{"aUtHoRiZaTiOn", "Token t"}}, true},
      {"Proxy-Authorization", "GET", "", {{"Proxy-Authorization", "Basic p"}}, true},
      {"a cookie", "HEAD", "", {{"Cookie", "c=1"}}, true},
      {"a POST with a password", "POST", R"({"password":"p"})", {}, true},
      {"a POST without a body", "POST", "", {}, true},
      {"a DELETE", "DELETE", "", {}, true},
      {"a GET with a body", "GET", "x", {}, true},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    EXPECT_EQ(keeps_to_its_origin(request), c.stays) << c.name;
  }
}

TEST(HttpRedirects, AHopLeavesTheOriginOnlyWhenAllowedAndNeverWithAUserNameOrPassword) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool same_origin_only;
    std::string refusal;  // empty: the hop is allowed
  };
  const std::string elsewhere = " (the request carries credentials or a body)";
  const std::vector<Case> cases = {
      {"same origin", "https://a.example/x", "https://a.example/y", true, ""},
      {"default port written out and the host in capitals", "https://a.example:443/x", "https://A.EXAMPLE/y",
       true, ""},
      {"another host", "https://a.example/x", "https://b.example/y", true,
       "redirect to another origin refused: https://b.example:443" + elsewhere},
      {"another port", "https://a.example/x", "https://a.example:8443/y", true,
       "redirect to another origin refused: https://a.example:8443" + elsewhere},
      {"http up to https is another origin too", "http://a.example/x", "https://a.example/y", true,
       "redirect to another origin refused: https://a.example:443" + elsewhere},
      {"a plain request may go elsewhere", "https://a.example/x", "https://b.example/y", false, ""},
      {"a user name and password, shown without them", "https://a.example/x",
       "https://user:secret@a.example/y", false,
       "redirect to a URL with a user name or password refused: https://a.example/y"},
      {"a user name alone, to another origin", "https://a.example/x", "https://user@b.example/y", true,
       "redirect to a URL with a user name or password refused: https://b.example/y"},
  };
  for (const Case& c : cases) {
    const HttpResult<void> allowed = check_redirect_hop(url_of(c.from), url_of(c.to), c.same_origin_only);
    if (c.refusal.empty()) {
      EXPECT_TRUE(allowed) << c.name << ": " << allowed.error().message;
      continue;
    }
    ASSERT_FALSE(allowed) << c.name;
    EXPECT_EQ(allowed.error().kind, FailureKind::redirect) << c.name;
    EXPECT_EQ(allowed.error().message, c.refusal) << c.name;
    EXPECT_EQ(allowed.error().message.find("secret"), std::string::npos) << c.name;
  }
}

TEST(HttpRedirects, NextHopKeepsABodyOnlyFor307And308) {
  struct Case {
    const char* name;
    int status;
    const char* method;
    const char* next_method;
    bool keeps_body;
    std::vector<std::string> kept_headers;
  };
  const std::vector<std::string> all = {"Authorization", "Cookie", "Content-Type", "X-Trace"};
  const std::vector<std::string> without_body_headers = {"Authorization", "Cookie", "X-Trace"};
  const std::vector<Case> cases = {
      {"307 repeats a POST", 307, "POST", "POST", true, all},
      {"308 repeats a PUT", 308, "PUT", "PUT", true, all},
      {"302 makes a POST a GET", 302, "POST", "GET", false, without_body_headers},
      {"303 makes a DELETE a GET", 303, "DELETE", "GET", false, without_body_headers},
      {"301 makes a POST a GET", 301, "POST", "GET", false, without_body_headers},
      {"301 keeps HEAD", 301, "HEAD", "HEAD", false, without_body_headers},
  };
  for (const Case& c : cases) {
    std::string method = c.method;
    std::string body = "payload";
    Headers headers = {
        {"Authorization", "Token t"}, {"cookie", "c=1"}, {"Content-Type", "text/plain"}, {"X-Trace", "1"}};
    prepare_redirected_hop(c.status, method, headers, body);
    EXPECT_EQ(method, c.next_method) << c.name;
    EXPECT_EQ(body, c.keeps_body ? "payload" : "") << c.name;
    std::vector<std::string> kept;
    for (const Header& header : headers) kept.push_back(header.name == "cookie" ? "Cookie" : header.name);
    EXPECT_EQ(kept, c.kept_headers) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::http
