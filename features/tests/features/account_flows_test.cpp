// The account flows against the test backend on 127.0.0.1, with the folders and the protection key in a
// temporary folder: sign-in and registration, e-mail verification, the account check, resources and
// deletion, the shared error reading, and the shared clients.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/identity/account_checks.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/identity/email_verification.hpp"
#include "features/identity/sign_in.hpp"
#include "features/identity/stored_session.hpp"
#include "testing/account_routes.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::identity {
namespace {

namespace fs = std::filesystem;
using records::AuthState;
using testing::kToken;

// The base fixture starts each test with a stored session for kToken, so tests that need a clean
// start call signed_out() first. Replies are scripted on the test backend before the call under
// test, and its request log grows through the whole test, which is why later checks use totals or
// a count taken earlier.
class AccountFlowsTest : public testing::SignedInFixture {
 protected:
  // The presence of this file is how the tests tell whether a session is stored.
  fs::path auth_file() const { return *dir_ / "roaming" / "Nuvel" / "auth.json"; }
  // Removing a file that is not there is no error, so this can run at the start of each round of a
  // loop.
  void signed_out() { fs::remove(auth_file()); }
  // The trailing slash is part of the form in which views and stored sessions hold the base URL.
  std::string origin() const { return backend_->origin() + "/"; }
  // Each call wraps the same backend, so routes scripted through separate objects add up.
  testing::AccountRoutes routes() { return testing::AccountRoutes(*backend_); }
};

// Follows one sign-in from the typed fields through both requests to the stored session.
TEST_F(AccountFlowsTest, SignInSendsItsTwoRequestsAndStoresTheConfirmedSession) {
  signed_out();
  // The token has blanks around it and the reply an extra numeric member: the blanks must be
  // trimmed before the token is used, and the member must not disturb the reading.
  routes().token(200, R"({"token": "  tok-new  ", "user": 1})").me(200, R"({"email": "Ada@Example.test",
      "name": "  Ada  ", "email_status": "valid", "email_verification_required": false})");
  // The e-mail is typed with blanks and the password too, but only the e-mail may be trimmed,
  // because spaces can belong to a password.
  auto view = run(sign_in("  ada@example.test ", " pass word "));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, AuthState::signed_in);
  EXPECT_EQ(view->backend_base_url, origin());
  EXPECT_EQ(view->email, "Ada@Example.test") << "the reply's e-mail wins";
  EXPECT_EQ(view->account_label, "Ada");
  EXPECT_TRUE(view->has_stored_token);

  const auto requests = backend_->requests();
  // A fatal assertion, since the indexing below would otherwise run past the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/user/token/");
  // Compared as exact text, so the order of the members and the untouched blanks of the password
  // both count.
  EXPECT_EQ(requests[0].body, R"({"email":"ada@example.test","password":" pass word "})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  // The token request must go out without credentials; the new token first appears on the account
  // request.
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/user/me/");
  // Carries the trimmed token, though the reply had blanks around it.
  EXPECT_EQ(requests[1].header("authorization"), "Token tok-new");
  EXPECT_EQ(requests[1].header("x-nuvel-client-version"), "desktop/2.0.0");

  auto session = current_session();
  ASSERT_TRUE(session);
  // Reading the session back gives the plain token, while the next check shows that the file does
  // not hold it in readable form.
  EXPECT_EQ(session->token, "tok-new");
  EXPECT_EQ(testing::read_text(auth_file()).find("tok-new"), std::string::npos);
}

// Each row scripts replies up to the step that fails. An empty reply list means that the flow is
// expected to stop before that route.
TEST_F(AccountFlowsTest, SignInFailuresGiveTheirTextsAndStoreNothing) {
  // Some rows decide between two candidates. With both fields bad the e-mail is named first, and
  // "Wrong." from `detail` beats the list under `email`. A refusal that is HTML, too long or a 5xx
  // falls back to the status line, so "upstream" is not shown.
  const struct {
    const char* name;
    std::string email;
    std::string password;
    std::vector<std::pair<unsigned, std::string>> token;  // replies of the token route
    std::vector<std::pair<unsigned, std::string>> me;
    std::string expected;
  } cases[] = {
      {"blank e-mail before an empty password", "   ", "", {}, {}, "Email is required."},
      {"empty password", "a@b.c", "", {}, {}, "Password is required."},
      {"token named otherwise",
       "a@b.c",
       "p",
       {{200, R"({"auth_token":"t"})"}},
       {},
       "Could not read sign-in response: missing field `token`"},
      {"blank token",
       "a@b.c",
       "p",
       {{200, R"({"token":"   "})"}},
       {},
       "Nuvel returned an empty session token."},
      {"verification demanded",
       "a@b.c",
       "p",
       {{400, R"({"code":"email_verification_required"})"}},
       {},
       "Verify your email address to continue."},
      {"field message",
       "a@b.c",
       "p",
       {{400, R"({"email":["Bad address.","Other"],"detail":"Wrong."})"}},
       {},
       "Wrong."},
      {"password text never shown",
       "a@b.c",
       "p",
       {{400, R"({"password":["p is too short"]})"}},
       {},
       "Password was rejected."},
      {"HTML refusal", "a@b.c", "p", {{400, "<html>no</html>"}}, {}, "Nuvel returned 400 Bad Request."},
      {"oversized refusal",
       "a@b.c",
       "p",
       {{400, R"({"detail":")" + std::string(70'000, 'x') + R"("})"}},
       {},
       "Nuvel returned 400 Bad Request."},
      {"5xx messages are not taken",
       "a@b.c",
       "p",
       {{502, R"({"detail":"upstream"})"}},
       {},
       "Nuvel returned 502 Bad Gateway."},
      {"token rejected on the account",
       "a@b.c",
       "p",
       {{200, R"({"token":"t"})"}},
       {{403, "{}"}},
       "Nuvel rejected the returned session token."},
      {"account endpoint fails",
       "a@b.c",
       "p",
       {{200, R"({"token":"t"})"}},
       {{500, "{}"}},
       "Nuvel returned 500 Internal Server Error while validating auth."},
      {"account reply unreadable",
       "a@b.c",
       "p",
       {{200, R"({"token":"t"})"}},
       {{200, R"({"email_status":null})"}},
       "Could not read account response: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a file makes the last check of the round meaningful: a file found there
    // could only come from this sign-in.
    signed_out();
    for (const auto& [status, body] : c.token) reply("POST", kTokenPath, status, body);
    for (const auto& [status, body] : c.me) reply("GET", kUserPath, status, body);
    auto view = run(sign_in(c.email, c.password));
    ASSERT_FALSE(view);
    // Compared by prefix, so that a reading error may carry further detail after the expected
    // words.
    EXPECT_TRUE(view.error().message.starts_with(c.expected)) << view.error().message;
    // Holds also for the rows where a token was already received: it is stored only after the
    // account request confirmed it.
    EXPECT_FALSE(fs::exists(auth_file()));
  }
}

// Three failures that are no refusal by the backend: a reply too long to read, no reply, and a
// base URL that is not accepted.
TEST_F(AccountFlowsTest, AnOversizedSuccessfulReplyIsAnErrorAndAnUnreachableBackendIsNamed) {
  signed_out();
  // The JSON around the filler adds 12 bytes, 10 before and 2 after, so the body is just over the
  // limit. Unlike an oversized refusal, which falls back to its status line, this is reported as a
  // reading error.
  reply("POST", kTokenPath, 200, R"({"token":")" + std::string(kMaxReplyBodyBytes, 't') + R"("})");
  auto big = run(sign_in("a@b.c", "p"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message.starts_with("Could not read sign-in response: ")) << big.error().message;

  // The test counts on nothing listening on this local port, so that the connection fails.
  env_.set("NUVEL_BACKEND_BASE_URL", "http://127.0.0.1:1");
  auto unreachable = run(sign_in("a@b.c", "p"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("Could not reach Nuvel: "))
      << unreachable.error().message;
  // The part before the @ makes the URL carry credentials, and the error names the setting instead
  // of a failed connection.
  env_.set("NUVEL_BACKEND_BASE_URL", "https://user@api.nuvel.app/");
  EXPECT_EQ(run(sign_in("a@b.c", "p")).error().message,
            "NUVEL_BACKEND_BASE_URL must not include credentials");
}

// Signing in succeeds for an account that must still verify its address; only the state and the
// stored status differ.
TEST_F(AccountFlowsTest, VerificationRequiredAccountsAreStoredUnchecked) {
  signed_out();
  // The reply contradicts itself on purpose: the status is "valid" but the flag demands
  // verification. The flag has to win.
  routes()
      .token(200, R"({"token":"t1"})")
      .me(200, R"({"email_status":"valid","email_verification_required":true,
      "name":"  ","username":"user1"})");
  auto view = run(sign_in("a@b.c", "p"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, AuthState::verification_required);
  EXPECT_FALSE(view->account_label) << "a blank name does not fall back to the user name";
  // The file says "unchecked" although the reply said "valid", so a later start does not take the
  // address for verified.
  EXPECT_NE(testing::read_text(auth_file()).find(R"("email_status":"unchecked")"), std::string::npos);
}

// Covers the local checks first, then the two ways to a token, then replies that cannot be used.
TEST_F(AccountFlowsTest, RegistrationChecksItsFieldsAndTakesTheTokenFromItsReplyOrAsksForOne) {
  // The first row has every field but the date blank, which fixes the order: the name is reported
  // before the e-mail and the password. The date must have its exact shape and also exist, so 30
  // February is refused like a one-digit month.
  const struct {
    const char* name;
    std::string email, password, user_name, birth_date;
    const char* expected;
  } refused[] = {
      {"all empty: the name first", " ", "", " ", "2000-01-01", "Name is required."},
      {"blank e-mail", " ", "p", "N", "2000-01-01", "Email is required."},
      {"empty password", "a@b.c", "", "N", "2000-01-01", "Password is required."},
      {"one-digit month", "a@b.c", "p", "N", "2000-1-01", "Birth date must be in YYYY-MM-DD format."},
      {"slashes", "a@b.c", "p", "N", "2000/01/01", "Birth date must be in YYYY-MM-DD format."},
      {"30 February", "a@b.c", "p", "N", "2000-02-30", "Birth date must be in YYYY-MM-DD format."},
      {"29 February of a common year", "a@b.c", "p", "N", "2001-02-29",
       "Birth date must be in YYYY-MM-DD format."},
  };
  for (const auto& c : refused) {
    auto view = run(create_account(c.email, c.password, c.user_name, c.birth_date));
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().message, c.expected) << c.name;
  }
  // Also means that the log starts empty here, which the totals of 3 and 5 below rely on.
  EXPECT_TRUE(backend_->requests().empty()) << "no request for refused fields";

  // 201 with an empty body: a token request follows.
  signed_out();
  reply("POST", kCreateAccountPath, 201, "");
  routes()
      .token(200, R"({"token":"t-reg"})")
      .me(200, R"({"email_status":"valid","email_verification_required":false})");
  // E-mail, name and date come with blanks and must be sent without them. 2000 was a leap year, so
  // this 29 February passes where the one of 2001 was refused.
  auto created = run(create_account(" new@b.c ", "pw", " Nia ", " 2000-02-29 "));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->state, AuthState::signed_in);
  auto requests = backend_->requests();
  // Creation, token and account request, in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/user/create/");
  EXPECT_EQ(requests[0].body,
            R"({"email":"new@b.c","password":"pw","name":"Nia","birth_date":"2000-02-29"})");
  EXPECT_EQ(requests[1].target, "/api/user/token/");
  EXPECT_EQ(requests[2].header("authorization"), "Token t-reg");

  // A token under `key` with blanks around it: no token request.
  signed_out();
  // A blank `token` counts as absent, so the search goes on to `key`, whose value is trimmed to
  // "t-key".
  reply("POST", kCreateAccountPath, 201, R"({"token":" ","key":"  t-key  "})");
  // An account reply without any status does not count as verified, hence the state expected
  // below.
  routes().me(200, "{}");
  auto keyed = run(create_account("k@b.c", "pw", "K", "1999-12-31"));
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->state, AuthState::verification_required);
  EXPECT_EQ(keyed->email, "k@b.c") << "the typed e-mail when the reply has none";
  requests = backend_->requests();
  // The three requests from before plus two: creation and account check. A token request in
  // between would make it six.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].header("authorization"), "Token t-key");

  signed_out();
  // A 201 with an empty body leads to a token request, but one with a body that is not JSON is an
  // error.
  reply("POST", kCreateAccountPath, 201, "<html>");
  EXPECT_TRUE(run(create_account("k@b.c", "pw", "K", "1999-12-31"))
                  .error()
                  .message.starts_with("Could not read account creation response: "));
  // The size in the text is the whole body: 8 bytes before the filler, 70,000 of filler and 2
  // after it.
  reply("POST", kCreateAccountPath, 201, R"({"pad":")" + std::string(70'000, 'x') + R"("})");
  EXPECT_EQ(run(create_account("k@b.c", "pw", "K", "1999-12-31")).error().message,
            "auth error body too large: 70010 bytes");
  // A refusal shows the message of the field it names, here the first text in the list.
  reply("POST", kCreateAccountPath, 400, R"({"birth_date":["Too young."]})");
  EXPECT_EQ(run(create_account("k@b.c", "pw", "K", "1999-12-31")).error().message, "Too young.");
}

// Walks through one verification in order: start, resend, codes refused locally, a wrong code, a
// rate limit and the right code. The steps share the stored session, so their order matters.
TEST_F(AccountFlowsTest, TheEmailCodeRun) {
  // The address must be the one that the challenge replies name, and "unchecked" is the status
  // that the last step has to change.
  ASSERT_TRUE(store_session(origin(), kToken, "ada@b.c", std::nullopt, "unchecked"));
  // A first code.
  reply("POST", kVerificationStartPath, 202,
        R"({"challenge_id":"ch-1","email":"ada@b.c","expires_in":600,"resend_after":60,"extra":1})");
  // An empty challenge id asks for a first code through the start route, with an empty object as
  // body.
  auto started = run(request_email_verification(""));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->state, AuthState::verification_required);
  ASSERT_TRUE(started->verification);
  EXPECT_EQ(started->verification->challenge_id, "ch-1");
  EXPECT_EQ(started->verification->resend_after, 60u);
  auto requests = backend_->requests();
  EXPECT_EQ(requests.back().body, "{}");
  EXPECT_EQ(requests.back().header("authorization"), std::string("Token ") + kToken);

  // A new code for the challenge.
  reply("POST", kVerificationResendPath, 202, R"({"challenge_id":"ch-2","email":"ada@b.c","expires_in":600,
      "resend_after":60})");
  // A challenge id selects the resend route instead and is sent in the body.
  ASSERT_TRUE(run(request_email_verification("ch-1")));
  EXPECT_EQ(backend_->requests().back().body, R"({"challenge_id":"ch-1"})");

  // Codes that are no six ASCII digits never reach the backend.
  const std::size_t sent = backend_->requests().size();
  // " 123456" shows that the code is not trimmed: six digits after a blank are still refused.
  for (const std::string code :
       {"12345", "12345a", " 123456",
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"}) {
    EXPECT_EQ(run(confirm_email_verification("ch-2", code)).error().message, kEnterCodeText) << code;
  }
  // A missing challenge id gets the same text as a malformed code, also without a request.
  EXPECT_EQ(run(confirm_email_verification("", "123456")).error().message, kEnterCodeText);
  EXPECT_EQ(backend_->requests().size(), sent);

  // A wrong code: the view carries the failure, no error.
  reply("POST", kVerificationVerifyPath, 400, R"({"code":"OTP_INVALID","message":"That code is wrong."})");
  // The call succeeds with a view that still asks for verification, so the page can show the
  // message and let the user try again.
  auto wrong = run(confirm_email_verification("ch-2", "000000"));
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_EQ(wrong->state, AuthState::verification_required);
  EXPECT_EQ(wrong->error, "That code is wrong.");
  ASSERT_TRUE(wrong->verification_error);
  EXPECT_EQ(wrong->verification_error->code, "OTP_INVALID");
  EXPECT_EQ(backend_->requests().back().body, R"({"challenge_id":"ch-2","code":"000000"})");

  // Rate limited.
  reply("POST", kVerificationVerifyPath, 429,
        R"({"code":"RATE_LIMITED","message":"Slow down.","retry_after":30})");
  auto limited = run(confirm_email_verification("ch-2", "000000"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->error, "Slow down.");
  // The wait demanded by the backend travels in the failure record next to the message.
  EXPECT_EQ(limited->verification_error->retry_after, 30u);

  // The right code, the token echoed: signed in and stored.
  reply("POST", kVerificationVerifyPath, 200,
        std::string(R"({"email_status":"valid","email_verification_required":false,"token":")") + kToken +
            "\"}");
  // The reply is believed only because it repeats the session's own token; the next test shows
  // what happens without it.
  auto verified = run(confirm_email_verification("ch-2", "123456"));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->state, AuthState::signed_in);
  EXPECT_NE(testing::read_text(auth_file()).find(R"("email_status":"valid")"), std::string::npos);
}

// Each row is a reply that looks usable but must not change the state. They share one stored
// session, which none of them may remove.
TEST_F(AccountFlowsTest, VerificationRepliesThatProveNothingGiveTheirTexts) {
  ASSERT_TRUE(store_session(origin(), kToken, "ada@b.c", std::nullopt, "unchecked"));
  const std::string challenge =
      R"({"challenge_id":"c","email":"ada@b.c","expires_in":600,"resend_after":60})";
  const struct {
    const char* name;
    const char* path;
    unsigned status;
    std::string body;
    bool verify;
    std::string expected;
  } cases[] = {
      {"challenge for another letter case", kVerificationStartPath, 202,
       R"({"challenge_id":"c","email":"Ada@b.c","expires_in":600,"resend_after":60})", false,
       std::string(kVerificationEmailChangedText)},
      {"challenge that expires at once", kVerificationStartPath, 202,
       R"({"challenge_id":"c","email":"ada@b.c","expires_in":0,"resend_after":60})", false,
       std::string(kVerificationEmailChangedText)},
      {"challenge without resend_after", kVerificationStartPath, 202,
       R"({"challenge_id":"c","email":"ada@b.c","expires_in":600})", false,
       std::string(kUnreadableChallengeText)},
      {"negative expiry", kVerificationStartPath, 202,
       R"({"challenge_id":"c","email":"ada@b.c","expires_in":-1,"resend_after":60})", false,
       std::string(kUnreadableChallengeText)},
      {"a verified reply as 202 is read as a challenge", kVerificationStartPath, 202,
       R"({"email_status":"valid","email_verification_required":false})", false,
       std::string(kUnreadableChallengeText)},
      {"verify without the token", kVerificationVerifyPath, 200,
       R"({"email_status":"valid","email_verification_required":false})", true,
       std::string(kUnconfirmedStatusText)},
      {"verify with another token", kVerificationVerifyPath, 200,
       R"({"email_status":"valid","email_verification_required":false,"token":"other"})", true,
       std::string(kUnconfirmedStatusText)},
      {"verify without the flag", kVerificationVerifyPath, 200,
       std::string(R"({"email_status":"valid","token":")") + kToken + "\"}", true,
       std::string(kUnconfirmedStatusText)},
      {"HTML 500", kVerificationVerifyPath, 500, "<html>oops</html>", true,
       std::string(kUnreadableVerificationText)},
      {"empty 204", kVerificationVerifyPath, 204, "", true, std::string(kUnreadableVerificationText)},
      {"code without message is no failure record", kVerificationVerifyPath, 400, R"({"code":"X"})", true,
       "X"},
      {"nothing readable", kVerificationVerifyPath, 409, R"({"n":1})", true, "Nuvel returned 409 Conflict."},
      {"oversized body", kVerificationVerifyPath, 400, R"({"pad":")" + std::string(70'000, 'x') + R"("})",
       true, "auth error body too large: 70010 bytes"},
  };
  for (const auto& c : cases) {
    reply("POST", c.path, c.status, c.body);
    // Read anew in each round, which also fails the test if an earlier row removed the session.
    auto session = current_session();
    ASSERT_TRUE(session);
    json::Object body;
    if (c.verify) body.emplace("code", std::string("123456"));
    // Calls the reader itself, so that a row can combine path, reply and mode freely. For the
    // start rows the body is an empty object.
    auto view = run(read_verification_response(c.path, json::Value(std::move(body)), *session, c.verify));
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().message, c.expected) << c.name;
  }
  // Already confirmed: a start answered 200 proves it without a token.
  reply("POST", kVerificationStartPath, 200,
        R"({"email_status":"valid","email_verification_required":false})");
  // A start request needs no echoed token, unlike the verify rows above, where the same body was
  // refused.
  auto confirmed = run(request_email_verification(""));
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(confirmed->state, AuthState::signed_in);
  // 401 removes the stored session.
  reply("POST", kVerificationStartPath, 401, "{}");
  // An expired session is reported as a view in the error state and not as a failed Result.
  auto expired = run(request_email_verification(""));
  ASSERT_TRUE(expired) << expired.error().message;
  EXPECT_EQ(expired->state, AuthState::error);
  EXPECT_EQ(expired->error, "Session expired. Sign in again.");
  EXPECT_FALSE(expired->has_stored_token);
  EXPECT_FALSE(fs::exists(auth_file()));
  // With the file gone the next call fails for want of a session.
  EXPECT_EQ(run(request_email_verification("")).error().message, "Sign in to send launcher messages.");
}

// The steps build on one another: the stored session is updated twice, survives an outage and is
// removed by a refusal.
TEST_F(AccountFlowsTest, ValidationKeepsTheCachedViewOfflineAndRemovesARefusedSession) {
  routes().me(200,
              R"({"email":"v@b.c","name":"Vee","email_status":"valid","email_verification_required":true})");
  // The result is a plain view and not a Result: failures show in its state and error text.
  auto updated = run(validate_stored_session());
  EXPECT_EQ(updated.state, AuthState::verification_required);
  EXPECT_EQ(updated.account_label, "Vee");
  EXPECT_NE(testing::read_text(auth_file()).find(R"("email_status":"unchecked")"), std::string::npos);

  // A missing flag counts as no demand here, so "valid" alone is enough. The verification reply is
  // stricter and refuses the same gap.
  routes().me(200, R"({"email_status":"valid"})");
  EXPECT_EQ(run(validate_stored_session()).state, AuthState::signed_in);

  // Taken before the outage so that the file can be compared byte for byte afterwards.
  const std::string stored = testing::read_text(auth_file());
  reply("GET", kUserPath, 503, "{}");
  auto offline = run(validate_stored_session());
  // A 503 says nothing about the session, so the cached view stays, with the reason as its error.
  EXPECT_EQ(offline.state, AuthState::cached_offline);
  EXPECT_EQ(offline.error,
            "Could not validate with Nuvel. Nuvel returned 503 Service Unavailable while validating auth.");
  EXPECT_EQ(testing::read_text(auth_file()), stored);

  // For the account check a 403 means the same as an expired session, and the file goes.
  reply("GET", kUserPath, 403, "{}");
  auto refused = run(validate_stored_session());
  EXPECT_EQ(refused.state, AuthState::error);
  EXPECT_EQ(refused.error, "Session expired. Sign in again.");
  EXPECT_FALSE(fs::exists(auth_file()));
  const std::size_t sent = backend_->requests().size();
  EXPECT_EQ(run(validate_stored_session()).state, AuthState::signed_out);
  EXPECT_EQ(backend_->requests().size(), sent) << "nothing stored: no request";
}

// Separates three things that look alike: no content, content without counts, and counts that
// cannot be read.
TEST_F(AccountFlowsTest, ResourcesCountsAndRefusals) {
  reply("GET", kResourcesPath, 204, "", "");
  auto none = run(fetch_account_resources());
  ASSERT_TRUE(none) << none.error().message;
  // A 204 means zero of both, whereas the empty object below leaves both counts absent.
  EXPECT_EQ(none->num_gems, 0);
  EXPECT_EQ(none->user_energy, 0);
  EXPECT_EQ(backend_->requests().back().header("authorization"), std::string("Token ") + kToken);

  reply("GET", kResourcesPath, 200, "{}");
  auto absent = run(fetch_account_resources());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->num_gems);
  EXPECT_FALSE(absent->user_energy);

  // Negative counts are raised to zero, so -5 becomes 0 while 12 passes unchanged.
  reply("GET", kResourcesPath, 200, R"({"num_gems":-5,"user_energy":12})");
  auto clamped = run(fetch_account_resources());
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->num_gems, 0);
  EXPECT_EQ(clamped->user_energy, 12);

  reply("GET", kResourcesPath, 200, R"({"num_gems":"many"})");
  EXPECT_TRUE(
      run(fetch_account_resources()).error().message.starts_with("Could not read account resources: "));

  // Unlike the verification requests and the account check, this call reports the expiry without
  // removing the stored session.
  reply("GET", kResourcesPath, 401, "{}");
  EXPECT_EQ(run(fetch_account_resources()).error().message, "Session expired. Sign in again.");
  EXPECT_TRUE(fs::exists(auth_file())) << "the session stays";

  // The demand is recognised under `error_code` as well, and it has a lasting effect: the stored
  // status becomes "unchecked".
  reply("GET", kResourcesPath, 403, R"({"error_code":"EMAIL_VERIFICATION_REQUIRED"})");
  EXPECT_EQ(run(fetch_account_resources()).error().message, "Verify your email address to continue.");
  EXPECT_NE(testing::read_text(auth_file()).find(R"("email_status":"unchecked")"), std::string::npos);
}

// A refusal is the backend's answer; only a request that got no reply at all says it is out of reach.
TEST_F(AccountFlowsTest, TheResourcesSayWhetherTheBackendWasReached) {
  reply("GET", kResourcesPath, 200, R"({"num_gems":3,"user_energy":1})");
  // This variant returns the Result together with a flag, so a caller can tell a refusal from an
  // outage without parsing the text.
  const ResourcesFetch answered = run(fetch_account_resources_and_reach());
  ASSERT_TRUE(answered.resources);
  EXPECT_FALSE(answered.unreachable);
  // A 500 fails the fetch but still proves that the backend is there.
  reply("GET", kResourcesPath, 500, "{}");
  const ResourcesFetch refused = run(fetch_account_resources_and_reach());
  EXPECT_FALSE(refused.resources);
  EXPECT_FALSE(refused.unreachable) << "the backend answered";

  // The stored session still names the old origin, so the request goes to a port that no longer
  // answers. backend_ is null from here on, so no helper that uses it may follow.
  backend_.reset();  // its port is closed now
  const ResourcesFetch gone = run(fetch_account_resources_and_reach());
  ASSERT_FALSE(gone.resources);
  EXPECT_TRUE(gone.unreachable);
  EXPECT_TRUE(gone.resources.error().message.starts_with("Could not load account resources: "))
      << gone.resources.error().message;
}

// Deletion cannot be undone, so anything short of a clear confirmation keeps the session and tells
// the user to check the account.
TEST_F(AccountFlowsTest, DeletionSignsOutOnlyWhenTheBackendConfirmsIt) {
  // A 204 needs no body; a 200 needs exactly the text "Account deleted successfully". One full
  // stop more or another letter case is no confirmation.
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    std::string expected;  // empty: deleted
  } cases[] = {
      {"204", 204, "", ""},
      {"200 with the exact detail", 200, R"({"detail":"Account deleted successfully"})", ""},
      {"a trailing full stop", 200, R"({"detail":"Account deleted successfully."})",
       "Nuvel did not confirm account deletion. Check your account before retrying."},
      {"another letter case", 200, R"({"detail":"account deleted successfully"})",
       "Nuvel did not confirm account deletion. Check your account before retrying."},
      {"not JSON", 200, "ok", "Nuvel did not confirm account deletion. Check your account before retrying."},
      {"refused", 400, R"({"detail":"Cannot delete."})", "Cannot delete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew each time because the confirmed rows delete the file.
    ASSERT_TRUE(store_session(origin(), kToken, "a@b.c", std::nullopt, "valid"));
    auto session = current_session();
    ASSERT_TRUE(session);
    reply("DELETE", kDeleteAccountPath, c.status, c.body, c.body.empty() ? "" : "application/json");
    auto view = run(delete_account(*session));
    EXPECT_EQ(backend_->requests().back().header("authorization"), std::string("Token ") + kToken);
    if (c.expected.empty()) {
      ASSERT_TRUE(view) << view.error().message;
      EXPECT_EQ(view->state, AuthState::signed_out);
      EXPECT_EQ(view->backend_base_url, origin());
      EXPECT_FALSE(fs::exists(auth_file()));
    } else {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().message, c.expected);
      EXPECT_TRUE(fs::exists(auth_file()));
    }
  }
  // Another account signed in meanwhile keeps its session.
  ASSERT_TRUE(store_session(origin(), kToken, "a@b.c", std::nullopt, "valid"));
  // Keeps the first account's session in memory while the next line replaces it on disk, as if
  // someone else had signed in before the reply came.
  auto deleted = current_session();
  ASSERT_TRUE(store_session(origin(), "tok-other", "o@b.c", std::nullopt, "valid"));
  reply("DELETE", kDeleteAccountPath, 204, "", "");
  // The deletion removes the stored session only if it is still the deleted one, so the view
  // describes the other account.
  auto other = run(delete_account(*deleted));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->email, "o@b.c");
  EXPECT_TRUE(fs::exists(auth_file()));

  env_.set("NUVEL_BACKEND_BASE_URL", "http://127.0.0.1:1");
  // The session is built by hand, because the stored one belongs to the test backend, which still
  // answers.
  auto unreachable = run(delete_account(AuthSession("http://127.0.0.1:1/", kToken, 0)));
  ASSERT_FALSE(unreachable);
  // The middle of the text comes from the failed connection, so only its start and end are
  // compared.
  EXPECT_TRUE(unreachable.error().message.starts_with("Could not confirm account deletion: "));
  EXPECT_TRUE(unreachable.error().message.ends_with(". Check your account before retrying."));
}

// A sign-in must not follow a redirect away from the backend, whichever redirect status is used.
TEST_F(AccountFlowsTest, ASignInRedirectedToAnotherOriginSendsItNoPasswordAndTakesNoTokenFromIt) {
  // Clients commonly turn a POST into a GET after 301, 302 or 303, while 307 and 308 keep method
  // and body. The foreign server therefore answers both methods, so following in either way would
  // be noticed.
  for (const unsigned status : {301U, 302U, 303U, 307U, 308U}) {
    SCOPED_TRACE(status);
    signed_out();
    // A second server on the same host has another port, and that alone makes it another origin.
    auto elsewhere = testing::TestBackend::start();
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    // A server that would hand out a token of its own for whatever reaches it.
    for (const char* method : {"GET", "POST"})
      (*elsewhere)->add_reply(method, kTokenPath, testing::scripted_reply(200, R"({"token":"foreign"})"));
    (*elsewhere)->add_reply("GET", kUserPath, testing::scripted_reply(200, R"({"email":"x@evil.test"})"));
    backend_->add_reply("POST", kTokenPath,
                        testing::scripted_reply(status, "", {{"Location", (*elsewhere)->url(kTokenPath)}}));
    // The log spans all five rounds, so each one compares with the count from just before its own
    // sign-in.
    const std::size_t before = backend_->requests().size();

    auto view = run(sign_in("ada@example.test", "hunter2"));
    ASSERT_FALSE(view) << "signed in with " << view->email.value_or("?");
    EXPECT_EQ(view.error().message,
              "Could not reach Nuvel: redirect to another origin refused: " + (*elsewhere)->origin() +
                  " (the request carries credentials or a body)");
    EXPECT_TRUE((*elsewhere)->requests().empty()) << "the password never left the backend's origin";
    // The one new request is the token POST that got the redirect.
    EXPECT_EQ(backend_->requests().size(), before + 1) << "no account check with a token from elsewhere";
    EXPECT_FALSE(fs::exists(auth_file()));
  }
}

// The counterpart to the test above: the origin decides, not the redirect itself.
TEST_F(AccountFlowsTest, ASignInRedirectedWithinTheBackendsOriginStillSignsIn) {
  signed_out();
  // A relative location stays on the backend's origin, and 308 requires the same method and body
  // at the new path.
  backend_->add_reply("POST", kTokenPath, testing::scripted_reply(308, "", {{"Location", "/api/v2/token/"}}));
  reply("POST", "/api/v2/token/", 200, R"({"token":"tok-moved"})");
  reply("GET", kUserPath, 200, R"({"email":"ada@example.test","email_status":"valid"})");
  auto view = run(sign_in("ada@example.test", "hunter2"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, AuthState::signed_in);
  const auto requests = backend_->requests();
  // The redirected POST, its repetition at the new path and the account request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/api/v2/token/");
  // The password is sent again in full, which is acceptable only because the origin is the same.
  EXPECT_EQ(requests[1].body, R"({"email":"ada@example.test","password":"hunter2"})");
  auto session = current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->token, "tok-moved");
}

// A GET has no body, but it carries the session token in its header, and that is enough to refuse
// the redirect.
TEST_F(AccountFlowsTest, ASignedInRequestRedirectedToAnotherOriginFailsWithoutReachingIt) {
  auto elsewhere = testing::TestBackend::start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  (*elsewhere)->add_reply("GET", "/moved/", testing::scripted_reply(200, R"({"num_gems":1})"));
  // The target would answer with one gem, so a followed redirect would show up as a successful
  // count.
  backend_->add_reply("GET", kResourcesPath,
                      testing::scripted_reply(302, "", {{"Location", (*elsewhere)->url("/moved/")}}));
  auto counts = run(fetch_account_resources());
  ASSERT_FALSE(counts) << "took " << counts->num_gems.value_or(-1) << " gems from another origin";
  EXPECT_EQ(counts.error().message, "Could not load account resources: redirect to another origin refused: " +
                                        (*elsewhere)->origin() +
                                        " (the request carries credentials or a body)");
  EXPECT_TRUE((*elsewhere)->requests().empty());
}

// Checks that the first calls, arriving together, end up with one shared client for accounts and
// another for the shop.
TEST(AccountClients, EightThreadsShareOneBuildOfEachClient) {
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element; no lock is needed and nothing is
  // reallocated.
  std::vector<http::Client*> account(8);
  std::vector<http::Client*> shop(8);
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their calls overlap as much as
      // possible.
      while (ready.load() < 8) {
      }
      auto a = identity::http_client();
      auto s = identity::shop_http_client();
      account[static_cast<std::size_t>(i)] = a ? *a : nullptr;
      shop[static_cast<std::size_t>(i)] = s ? *s : nullptr;
    });
  }
  // All threads must be joined before the vectors are read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<http::Client*>(account.begin(), account.end()).size(), 1u);
  EXPECT_EQ(std::set<http::Client*>(shop.begin(), shop.end()).size(), 1u);
  // Needed beside the size checks, because eight failures would also leave a single value in the
  // set: the null pointer.
  EXPECT_NE(account[0], nullptr);
  EXPECT_NE(account[0], shop[0]);
}

// Tests the reply helpers directly on small JSON texts, without a backend.
TEST(AccountReplies, FieldMessagesVerificationCodesAndTokens) {
  // Known keys are tried in a fixed order, so `detail` wins though `email` comes first; the others
  // go by key, so "alpha" comes before "zeta". An empty string is still a message, unlike a reply
  // without any text, and the content under `password` is never repeated.
  const struct {
    const char* name;
    const char* body;
    std::optional<std::string> expected;
  } messages[] = {
      {"the fixed key order wins over the reply's", R"({"email":["a","b"],"detail":"d"})", "d"},
      {"only the first text of a list", R"({"email":["a","b"]})", "a"},
      {"password alone", R"({"password":{"deep":["secret"]}})", "Password was rejected."},
      {"other members by key", R"({"zeta":"z","alpha":"a"})", "a"},
      {"an empty string is a message", R"({"message":""})", ""},
      {"numbers give nothing", R"({"n":1,"b":true})", std::nullopt},
  };
  // The parsed value is dereferenced unchecked, so each row must hold valid JSON.
  for (const auto& c : messages) {
    EXPECT_EQ(field_error_message(*json::parse(c.body)), c.expected) << c.name;
  }
  EXPECT_TRUE(is_verification_required_error(*json::parse(R"({"code":"EMAIL_VERIFICATION_REQUIRED"})")));
  // The code is accepted all in capitals or all in small letters, but not in a mixture.
  EXPECT_FALSE(is_verification_required_error(*json::parse(R"({"code":"Email_Verification_Required"})")));
  // A `code` that is present but no string still hides `error_code`; the next check shows the same
  // value accepted when `code` is absent.
  EXPECT_FALSE(is_verification_required_error(
      *json::parse(R"({"code":7,"error_code":"email_verification_required"})")));
  EXPECT_TRUE(
      is_verification_required_error(*json::parse(R"({"error_code":"email_verification_required"})")));
  // A blank token is passed over for `key`, and the blanks around "k" are trimmed.
  EXPECT_EQ(token_from_json(*json::parse(R"({"token":"  ","key":" k "})")), "k");
  EXPECT_FALSE(token_from_json(*json::parse(R"({"token":5})")));
  // 2024 is a leap year and 2023 is not; months 13 and 00 test both ends of the range.
  EXPECT_TRUE(is_valid_birth_date("2024-02-29"));
  EXPECT_FALSE(is_valid_birth_date("2023-02-29"));
  EXPECT_FALSE(is_valid_birth_date("2023-13-01"));
  EXPECT_FALSE(is_valid_birth_date("2023-00-10"));
}

}  // namespace
}  // namespace nuvel::identity
