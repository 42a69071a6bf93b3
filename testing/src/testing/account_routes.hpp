// The account routes of the test backend, for tests of sign-in, registration, verification, resources and
// deletion: each call queues one JSON reply on its route (taken by the next request there). Header-only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_backend.hpp"

namespace nuvel::testing {

// The backend compares paths exactly, so the trailing slashes here are part of the match.
inline constexpr std::string_view kAccountTokenPath = "/api/user/token/";
inline constexpr std::string_view kAccountUserPath = "/api/user/me/";
inline constexpr std::string_view kAccountCreatePath = "/api/user/create/";
inline constexpr std::string_view kVerificationStartRoute = "/api/user/verification/start/";
inline constexpr std::string_view kVerificationResendRoute = "/api/user/verification/resend/";
inline constexpr std::string_view kVerificationVerifyRoute = "/api/user/verification/verify/";
inline constexpr std::string_view kAccountResourcesPath = "/api/token/tokens/";
inline constexpr std::string_view kAccountDeletePath = "/bot/delete_account/";

// Works on a borrowed backend, which must outlive it. Calls return the object itself and can be
// chained; replies on one route are used in the order queued, so token(401, ...).token(200, ...)
// refuses the first sign-in and accepts the second.
class AccountRoutes {
 public:
  explicit AccountRoutes(TestBackend& backend) : backend_(backend) {}

  AccountRoutes& token(unsigned status, std::string body) {
    return add("POST", kAccountTokenPath, status, body);
  }
  AccountRoutes& me(unsigned status, std::string body) { return add("GET", kAccountUserPath, status, body); }
  AccountRoutes& create(unsigned status, std::string body) {
    return add("POST", kAccountCreatePath, status, body);
  }
  AccountRoutes& verification_start(unsigned status, std::string body) {
    return add("POST", kVerificationStartRoute, status, body);
  }
  AccountRoutes& verification_verify(unsigned status, std::string body) {
    return add("POST", kVerificationVerifyRoute, status, body);
  }
  AccountRoutes& resources(unsigned status, std::string body) {
    return add("GET", kAccountResourcesPath, status, body);
  }
  AccountRoutes& deletion(unsigned status, std::string body) {
    return add("DELETE", kAccountDeletePath, status, body);
  }
  // A signed-in account with a verified address: the token reply, then the account reply.
  AccountRoutes& verified_sign_in(std::string token, std::string email) {
    // Token and account replies sit in separate queues, so their relative order here does not
    // matter; calling this twice queues two sign-ins.
    token_reply(token);
    // The address is put into the JSON without escaping, so it must not hold a quote or a
    // backslash.
    return me(200, R"({"email":")" + email +
                       R"(","name":"Ada","email_status":"valid",)"
                       R"("email_verification_required":false})");
  }
  // The token request held for `delay` before it is answered.
  AccountRoutes& stalled_token(std::chrono::milliseconds delay) {
    ScriptedReply reply = scripted_reply(200, R"({"token":"late"})", {{"Content-Type", "application/json"}});
    // If the client gives up before this runs out, the backend counts an abandoned reply and sends
    // nothing.
    reply.delay = delay;
    backend_.add_reply("POST", kAccountTokenPath, std::move(reply));
    return *this;
  }

 private:
  // The value goes in unescaped: "abc" gives {"token":"abc"}, while a quote inside would break the
  // JSON.
  void token_reply(const std::string& value) { token(200, R"({"token":")" + value + R"("})"); }
  // The one place where this class's JSON replies meet the backend; stalled_token goes around it
  // because it needs a delay.
  AccountRoutes& add(std::string_view method, std::string_view path, unsigned status, std::string body) {
    backend_.add_reply(method, path,
                       scripted_reply(status, std::move(body),
                                      status == 204 ? std::vector<std::pair<std::string, std::string>>{}
                                                    : std::vector<std::pair<std::string, std::string>>{
                                                          {"Content-Type", "application/json"}}));
    return *this;
  }

  TestBackend& backend_;
};

}  // namespace nuvel::testing
