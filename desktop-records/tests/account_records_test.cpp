#include "desktop_records/account_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

struct AccountCase {
  const char* name;
  std::string input;
  const char* expected;
};

TEST(AccountRequestBodies, AreCompactWithEveryKeyInOrder) {
  EXPECT_EQ((SignInRequest{"ada@example.test", "p\"a\\ss\n"}).to_body(),
            R"({"email":"ada@example.test","password":"p\"a\\ss\n"})");
  EXPECT_EQ((SignInRequest{"", ""}).to_body(), R"({"email":"","password":""})");
  EXPECT_EQ((CreateAccountRequest{"zoé@example.test", "pw/1", "Zoé \x1b", "2001-02-03"}).to_body(),
            "{\"email\":\"zoé@example.test\",\"password\":\"pw/1\",\"name\":\"Zoé \\u001b\","
            "\"birth_date\":\"2001-02-03\"}");
}

TEST(TokenReply, ReadsTheTokenAndRefusesTheRest) {
  auto token = read_token_response(fixture("desktop-records/tests/fixtures/token-reply-with-extras.json"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->token, "abc123");

  EXPECT_EQ(outcome(read_token_response(fixture("desktop-records/tests/fixtures/token-reply-null.json"))),
            "invalid type: null, expected a string at line 1 column 14");
  EXPECT_EQ(outcome(read_token_response("{}")), "missing field `token` at line 1 column 2");
  EXPECT_EQ(outcome(read_token_response("[]")),
            "invalid length 0, expected struct TokenResponse with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(read_token_response(R"(["t"])")), "<ok>");
  EXPECT_EQ(outcome(read_token_response(R"(["t","u"])")), "trailing characters at line 1 column 6");
  EXPECT_EQ(outcome(read_token_response(R"("t")")),
            "invalid type: string \"t\", expected struct TokenResponse at line 1 column 3");
}

TEST(UserReply, EveryKeyMayBeAbsentButNullStatusIsRefused) {
  auto empty = read_user_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->email, std::nullopt);
  EXPECT_EQ(empty->name, std::nullopt);
  EXPECT_EQ(empty->username, std::nullopt);
  EXPECT_EQ(empty->email_status, "");
  EXPECT_FALSE(empty->email_verification_required);

  EXPECT_EQ(
      outcome(read_user_response(fixture("desktop-records/tests/fixtures/user-reply-null-status.json"))),
      "invalid type: null, expected a string at line 1 column 50");

  auto array = read_user_response(R"(["a@b.c","Ada","ada"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->email, std::optional<std::string>("a@b.c"));
  EXPECT_EQ(array->username, std::optional<std::string>("ada"));
  EXPECT_EQ(array->email_status, "");
  EXPECT_TRUE(read_user_response("[]"));
  EXPECT_EQ(without_position(outcome(read_user_response(R"([null,null,null,"",false,1])"))),
            "trailing characters");

  auto nulls = read_user_response(R"({"email":null,"name":"Ada","email_verification_required":true})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->email, std::nullopt);
  EXPECT_TRUE(nulls->email_verification_required);
  EXPECT_EQ(without_position(outcome(read_user_response(R"({"email_verification_required":null})"))),
            "invalid type: null, expected a boolean");
}

TEST(ResourcesReply, ReadsSigned64BitCountsOrNothing) {
  auto r = read_token_state_response(fixture("desktop-records/tests/fixtures/resources-reply.json"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->num_gems, std::nullopt);
  EXPECT_EQ(r->user_energy, std::optional<std::int64_t>(5));
  EXPECT_EQ(outcome(read_token_state_response(
                fixture("desktop-records/tests/fixtures/resources-reply-too-wide.json"))),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32");

  const AccountCase cases[] = {
      {"fraction", R"({"num_gems":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"lowest i64", R"({"num_gems":-9223372036854775808})", "<ok>"},
      {"string", R"({"user_energy":"5"})", "invalid type: string \"5\", expected i64"},
      {"empty array", "[]", "<ok>"},
      {"three elements", "[1,2,3]", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(outcome(read_token_state_response(c.input))), c.expected) << c.name;
  }
}

TEST(ResourcesReply, ValueFormHasCamelCaseKeys) {
  EXPECT_EQ(json::to_compact(TokenStateResponse{}.to_json_value()), R"({"numGems":null,"userEnergy":null})");
  EXPECT_EQ(json::to_compact(TokenStateResponse{-4, 12}.to_json_value()),
            R"({"numGems":-4,"userEnergy":12})");
}

template <class R>
std::string value_outcome(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "<parse: " + parsed.error().message + ">";
  return outcome(R::from_value(std::move(*parsed)));
}

TEST(VerificationReplies, ReadFromParsedValues) {
  const AccountCase challenge_cases[] = {
      {"full", R"({"challenge_id":"c","email":"e","expires_in":600,"resend_after":30,"extra":{}})", "<ok>"},
      {"negative expiry", R"({"challenge_id":"c","email":"e","expires_in":-1,"resend_after":30})",
       "invalid value: integer `-1`, expected u64"},
      {"missing two, first in order", R"({"challenge_id":"c","email":"e"})", "missing field `expires_in`"},
      {"three elements", R"(["c","e",600])",
       "invalid length 3, expected struct EmailVerificationChallenge with 4 elements"},
      {"five elements", R"(["c","e",600,30,0])", "invalid length 5, expected fewer elements in array"},
      {"a string", R"("c")", "invalid type: string \"c\", expected struct EmailVerificationChallenge"},
  };
  for (const auto& c : challenge_cases) {
    EXPECT_EQ(value_outcome<EmailVerificationChallenge>(c.input), c.expected) << c.name;
  }

  const AccountCase failure_cases[] = {
      {"two strings", R"(["code","message"])", "<ok>"},
      {"one string", R"(["code"])",
       "invalid length 1, expected struct EmailVerificationFailure with 3 elements"},
      {"four elements", R"(["code","message",1,2])", "invalid length 4, expected fewer elements in array"},
      {"without message", R"({"code":"x","retry_after":null})", "missing field `message`"},
      {"retry_after fraction", R"({"code":"x","message":"m","retry_after":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"a number", "3", "invalid type: integer `3`, expected struct EmailVerificationFailure"},
  };
  for (const auto& c : failure_cases) {
    EXPECT_EQ(value_outcome<EmailVerificationFailure>(c.input), c.expected) << c.name;
  }

  auto two = EmailVerificationFailure::from_value(*json::parse(R"(["code","message"])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->retry_after, std::nullopt);

  // The parsed reply keeps the last of a repeated key, so the record sees only that one.
  auto repeated = EmailVerificationFailure::from_value(
      *json::parse(fixture("desktop-records/tests/fixtures/verification-failure-repeated-code.json")));
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->code, "rate_limited");
  EXPECT_EQ(repeated->retry_after, std::optional<std::uint64_t>(30));
}

TEST(AuthSnapshotForm, WritesEveryKeyWithNullForNothing) {
  AuthSnapshot snapshot;
  snapshot.backend_base_url = "https://api.example.test";
  EXPECT_EQ(json::to_compact(snapshot.to_json_value()),
            R"({"accountLabel":null,"backendBaseUrl":"https://api.example.test","email":null,"error":null,)"
            R"("hasStoredToken":false,"state":"signed_out","verification":null,"verificationError":null})");

  snapshot.state = AuthState::verification_required;
  snapshot.email = "ada@example.test";
  snapshot.has_stored_token = true;
  snapshot.verification = EmailVerificationChallenge{"c1", "ada@example.test", 600, 18446744073709551615u};
  snapshot.verification_error = EmailVerificationFailure{"too_soon", "Wait.", std::nullopt};
  EXPECT_EQ(json::to_compact(snapshot.to_json_value()),
            R"({"accountLabel":null,"backendBaseUrl":"https://api.example.test","email":"ada@example.test",)"
            R"("error":null,"hasStoredToken":true,"state":"verification_required",)"
            R"("verification":{"challenge_id":"c1","email":"ada@example.test","expires_in":600,)"
            R"("resend_after":18446744073709551615},)"
            R"("verificationError":{"code":"too_soon","message":"Wait.","retry_after":null}})");

  const char* texts[] = {"signed_out", "signed_in", "verification_required", "cached_offline", "error"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json::enum_text(static_cast<AuthState>(i)), texts[i]);
}

}  // namespace
}  // namespace nuvel::records
