/*
 * Pins which backend addresses are accepted, in what normalised form, and with what message the
 * others are refused. The table tests send Case rows through check() against allow lists defined
 * here, so they do not depend on the domains of the build. The later tests call the functions that
 * read NUVEL_BACKEND_BASE_URL or join a path to a base address. That variable belongs to the whole
 * process, so the tests that depend on it set it through a guard object that puts the old state
 * back.
 */
#include "features/identity/backend_url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace nuvel::identity {
namespace {

constexpr std::array<std::string_view, 2> kDomains = {"nuvel.cloud", "example-release.net"};
// The two lists differ only in the last field, so a different outcome for the same address comes
// from the loopback setting.
const BackendHostAllowList kReleaseList{"api.nuvel.app", kDomains, false};
const BackendHostAllowList kDevList{"api.nuvel.app", kDomains, true};

// `allow_loopback` is the switch passed with a single call and is separate from the loopback field
// of the list. The tables show that either one is enough to admit a loopback host.
struct Case {
  const char* name;
  std::string candidate;
  bool allow_loopback;
  std::string expected;  // the normalised URL, or the error text
  bool accepted;
};

// Messages are compared whole, so a change of wording in the program fails here and has to be made
// in both places.
const std::string kBlank = "NUVEL_BACKEND_BASE_URL is invalid: value is blank";
const std::string kControl = "NUVEL_BACKEND_BASE_URL must not contain control characters";
const std::string kCredentials = "NUVEL_BACKEND_BASE_URL must not include credentials";
const std::string kHttps = "NUVEL_BACKEND_BASE_URL must use HTTPS unless it points to localhost";
const std::string kNoHost = "NUVEL_BACKEND_BASE_URL must include a host";
// `host` is expected in the form the message reports: lower-cased and without trailing dots, so
// "Other.Example.." is given as "other.example".
std::string not_listed(std::string_view host) {
  return "NUVEL_BACKEND_BASE_URL host " + std::string(host) + " is not in the release allowlist";
}
std::string invalid(std::string_view message) {
  return "NUVEL_BACKEND_BASE_URL is invalid: " + std::string(message);
}

// A failed ASSERT leaves only this function, so the caller's loop goes on with the next case; the
// trace names the case that failed.
void check(const Case& c, const BackendHostAllowList& list) {
  SCOPED_TRACE(c.name);
  auto result = validate_backend_url(c.candidate, c.allow_loopback, list);
  if (c.accepted) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().message, c.expected);
  }
}

TEST(BackendUrlPolicy, ReleaseListCases) {
  // A release domain covers itself and names that end in a dot and the domain: eu.nuvel.cloud
  // passes, evilnuvel.cloud does not. The default host matches only itself, so eu.api.nuvel.app is
  // refused. A trailing dot is ignored when a release domain is matched, but "localhost." does not
  // count as localhost for the HTTPS rule.
  const Case cases[] = {
      {"default host as it is", "https://api.nuvel.app/", false, "https://api.nuvel.app/", true},
      {"empty path becomes /, default port dropped", "https://api.nuvel.app:443", false,
       "https://api.nuvel.app/", true},
      {"a port other than the default stays", "https://api.nuvel.app:8443/v1/", false,
       "https://api.nuvel.app:8443/v1/", true},
      {"white space around is trimmed", "  https://api.nuvel.app/  ", false, "https://api.nuvel.app/", true},
      {"scheme and host are lower-cased", "HTTPS://API.Nuvel.App/Path", false, "https://api.nuvel.app/Path",
       true},
      {"release domain in upper case with a trailing dot keeps the dot", "https://EU.Nuvel.Cloud./", false,
       "https://eu.nuvel.cloud./", true},
      {"release domain itself", "https://nuvel.cloud/", false, "https://nuvel.cloud/", true},
      {"query is kept", "https://nuvel.cloud/x?y=1", false, "https://nuvel.cloud/x?y=1", true},
      {"international host in its ASCII form", "https://Bücher.Nuvel.Cloud/", false,
       "https://xn--bcher-kva.nuvel.cloud/", true},

      {"empty", "", false, kBlank, false},
      {"white space only", " \t\n ", false, kBlank, false},
      {"trailing newline is not rescued by trimming", "https://api.nuvel.app/\n", false, kControl, false},
      {"tab inside", "https://api.nuvel.app/a\tb", false, kControl, false},
      {"C1 control character", "https://api.nuvel.app/\xC2\x80", false, kControl, false},
      {"no scheme", "api.nuvel.app", false, invalid("relative URL without a base"), false},
      {"space in the host", "https://api nuvel.app/", false, invalid("leftover"), false},
      {"port out of range", "https://api.nuvel.app:65536/", false, invalid("invalid port number"), false},
      {"port of letters", "https://api.nuvel.app:abc/", false, invalid("invalid port number"), false},
      {"user name", "https://user@api.nuvel.app/", false, kCredentials, false},
      {"password only", "https://:secret@api.nuvel.app/", false, kCredentials, false},
      {"credentials are checked before the scheme", "ftp://user:pw@api.nuvel.app/", false, kCredentials,
       false},
      {"http on an allow-listed host", "http://api.nuvel.app/", false, kHttps, false},
      {"another scheme", "ftp://api.nuvel.app/", false, kHttps, false},
      {"http on a private network address", "http://192.168.1.10/", false, kHttps, false},
      {"http on localhost with a trailing dot", "http://localhost./", false, kHttps, false},
      {"no host", "https:///path", false, kNoHost, false},
      {"no authority", "https:opaque", false, kNoHost, false},
      {"http on localhost passes the HTTPS rule, not the list", "http://LocalHost:8000/", false,
       not_listed("localhost"), false},
      {"http on 127.0.0.1", "http://127.0.0.1:9/", false, not_listed("127.0.0.1"), false},
      {"http on [::1], written in a long form", "http://[0:0::1]:9/", false, not_listed("[::1]"), false},
      {"suffix without a dot is another domain", "https://evilnuvel.cloud/", false,
       not_listed("evilnuvel.cloud"), false},
      {"the default host matches only itself", "https://eu.api.nuvel.app/", false,
       not_listed("eu.api.nuvel.app"), false},
      {"the default host's parent domain is not listed", "https://nuvel.app/", false, not_listed("nuvel.app"),
       false},
      {"reported host is lower-cased without trailing dots", "https://Other.Example../", false,
       not_listed("other.example"), false},

      {"switch on admits localhost", "http://localhost:8000", true, "http://localhost:8000/", true},
      {"switch on admits [::1]", "http://[::1]:8000/x", true, "http://[::1]:8000/x", true},
      {"switch on admits no other host", "https://example.org/", true, not_listed("example.org"), false},
  };
  for (const Case& c : cases) check(c, kReleaseList);
}

TEST(BackendUrlPolicy, DevelopmentListAdmitsLoopbackNamesWithoutTheSwitch) {
  const Case cases[] = {
      {"127.0.0.1 over http", "http://127.0.0.1:4321/", false, "http://127.0.0.1:4321/", true},
      {"localhost over http, default port dropped", "http://localhost:80/", false, "http://localhost/", true},
      {"::1 over http", "http://[::1]:4321", false, "http://[::1]:4321/", true},
      {"still https-only elsewhere", "http://10.0.0.1/", false, kHttps, false},
      {"still no other host", "https://example.org/", false, not_listed("example.org"), false},
  };
  for (const Case& c : cases) check(c, kDevList);
}

TEST(BackendUrlPolicy, BuildListHoldsTheDefaultHostAndLoopbackOnlyInDevelopmentBuilds) {
  const BackendHostAllowList& list = release_allow_list();
  // Adding or removing a release domain in the program means changing this number too.
  EXPECT_EQ(list.release_domains.size(), 5u);
  // Asserted first because the next line dereferences the result. That line also requires the
  // default endpoint to be in normalised form already, as validation must return it unchanged.
  ASSERT_TRUE(validate_backend_override(default_backend_endpoint(), false));
  EXPECT_EQ(*validate_backend_override(default_backend_endpoint(), false), default_backend_endpoint());
#ifdef NUVEL_DEV_HOSTS
  // The branch is picked when the test is compiled, so the test and the library it links have to
  // be built with the same NUVEL_DEV_HOSTS setting.
  EXPECT_TRUE(list.loopback_hosts);
  EXPECT_TRUE(validate_backend_override("http://127.0.0.1:9/", false));
#else
  EXPECT_FALSE(list.loopback_hosts);
  EXPECT_FALSE(validate_backend_override("http://127.0.0.1:9/", false));
#endif
}

// Sets or removes NUVEL_BACKEND_BASE_URL for one test and restores it afterwards.
class OverrideVariable {
 public:
  // An empty optional removes the variable, which is not the same as setting it to an empty
  // string.
  explicit OverrideVariable(std::optional<std::string> value) {
    // The old value is copied before the environment is changed, because the pointer from getenv
    // may no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv("NUVEL_BACKEND_BASE_URL")) saved_ = old;
    if (value) {
      ::setenv("NUVEL_BACKEND_BASE_URL", value->c_str(), 1);
    } else {
      ::unsetenv("NUVEL_BACKEND_BASE_URL");
    }
  }
  // A variable that did not exist before is removed again, so that later tests do not find an
  // empty value in its place.
  ~OverrideVariable() {
    if (saved_) {
      ::setenv("NUVEL_BACKEND_BASE_URL", saved_->c_str(), 1);
    } else {
      ::unsetenv("NUVEL_BACKEND_BASE_URL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(BackendBaseUrl, UnsetUsesTheDefaultEndpoint) {
  // Has to be a named object: a temporary would restore the variable at the end of this statement,
  // before the call under test.
  OverrideVariable variable(std::nullopt);
  auto url = backend_base_url();
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://api.nuvel.app/");
}

// Three values in one process give three different results, which a value remembered from the
// first call could not. Each block ends the guard's life before the next one saves and sets the
// variable.
TEST(BackendBaseUrl, OverrideIsValidatedOnEveryCall) {
  {
    OverrideVariable variable("https://EU.nuvel.cloud/v1/");
    ASSERT_TRUE(backend_base_url());
    EXPECT_EQ(*backend_base_url(), "https://eu.nuvel.cloud/v1/");
  }
  {
    // A blank value is an error and does not fall back to the default endpoint as an unset
    // variable does.
    OverrideVariable variable("   ");
    ASSERT_FALSE(backend_base_url());
    EXPECT_EQ(backend_base_url().error().message, kBlank);
  }
  {
    OverrideVariable variable("https://attacker.example/");
    ASSERT_FALSE(backend_base_url());
    EXPECT_EQ(backend_base_url().error().message, not_listed("attacker.example"));
  }
}

TEST(BackendBaseUrl, ValueThatIsNotUtf8CountsAsUnset) {
  // The bytes 0xFF and 0xFE never occur in UTF-8. Such a value gives the default endpoint, not an
  // error.
  OverrideVariable variable(std::string("https://\xFF\xFE/"));
  auto url = backend_base_url();
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://api.nuvel.app/");
}

TEST(BackendBaseUrl, TheFallbackShowsAParsableOverrideAndOtherwiseTheDefault) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    const char* expected;
  } cases[] = {
      {"unset", std::nullopt, "https://api.nuvel.app/"},
      {"a host off the list is still shown", " https://Other.Example:443 ", "https://other.example/"},
      {"plain http is shown", "http://127.0.0.1:9", "http://127.0.0.1:9/"},
      {"credentials fall back", "https://user:pw@nuvel.cloud/", "https://api.nuvel.app/"},
      {"blank falls back", "   ", "https://api.nuvel.app/"},
      {"no URL falls back", "api.nuvel.app", "https://api.nuvel.app/"},
  };
  for (const auto& c : cases) {
    OverrideVariable variable(c.value);
    EXPECT_EQ(fallback_backend_base_url(), c.expected) << c.name;
  }
}

// Leading slashes of the path are dropped before it is resolved; otherwise "//api/user/me/" would
// name a host called "api". What follows the last slash of the base path is replaced, so "/prefix"
// disappears while "/prefix/" stays in front.
TEST(BackendApiUrl, PathsResolveAgainstTheBaseAsRelativeReferences) {
  const struct {
    const char* name;
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"root base", "https://api.nuvel.app/", "/api/user/token/", "https://api.nuvel.app/api/user/token/"},
      {"no leading slash", "https://api.nuvel.app/", "api/user/me/", "https://api.nuvel.app/api/user/me/"},
      {"two leading slashes", "https://api.nuvel.app/", "//api/user/me/",
       "https://api.nuvel.app/api/user/me/"},
      {"base path without a slash loses its last segment", "https://api.nuvel.app/prefix", "/api/user/me/",
       "https://api.nuvel.app/api/user/me/"},
      {"base path with a slash stays in front", "https://api.nuvel.app/prefix/", "/api/user/me/",
       "https://api.nuvel.app/prefix/api/user/me/"},
      {"query and fragment of the base go", "https://api.nuvel.app/v1/?x=1#f", "api/user/me/",
       "https://api.nuvel.app/v1/api/user/me/"},
      {"a port stays", "http://127.0.0.1:8080/", "/bot/delete_account/",
       "http://127.0.0.1:8080/bot/delete_account/"},
  };
  for (const auto& c : cases) {
    auto url = api_url(c.base, c.path);
    ASSERT_TRUE(url) << c.name << ": " << url.error().message;
    EXPECT_EQ(*url, c.expected) << c.name;
  }
  auto refused = api_url("not a url", "/api/user/me/");
  ASSERT_FALSE(refused);
  // Only the start of the message is fixed; the rest may vary without breaking the test.
  EXPECT_TRUE(refused.error().message.starts_with("Invalid backend API URL: ")) << refused.error().message;
}

}  // namespace
}  // namespace nuvel::identity
