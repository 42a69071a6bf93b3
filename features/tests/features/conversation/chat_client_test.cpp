// The chat's backend calls against the test backend: what a turn, a history fetch and a deletion send,
// how their replies are read, and the message every failed reply becomes.
#include "features/conversation/chat_client.hpp"

#include <gmock/gmock.h>
#include <unistd.h>

#include "features/identity/stored_session.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::conversation::test {
using nuvel::testing::read_text;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture supplies the signed-in session, the test backend and its recorded requests. reply
// sets what a path answers and run carries a call through to its outcome.
class ChatClientTest : public nuvel::testing::SignedInFixture {};

TEST_F(ChatClientTest, TurnSendsItsHeadersAndBodyAndReturnsTheCleanedAnswer) {
  reply("POST", "/api/zo-ruda/turn/", 200,
        R"({"answer":"  Hello there  ","tts_url":"/media/r.wav","single_emotion":"joy","current_xp":5,)"
        R"("current_energy":7,"NSFW_locked":false})");
  // The padding around message, character and language must be gone from the body below. The
  // capital in Amy stays: a turn sends the character as given, whereas a deletion sends it in
  // lower case.
  auto answer = run(send_turn("  hi  ", " Amy ", " en ", true));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->answer, "Hello there");
  EXPECT_EQ(answer->tts_url, "/media/r.wav");
  EXPECT_EQ(answer->single_emotion, "joy");

  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& turn = requests[0];
  EXPECT_EQ(turn.header("authorization"), "Token tok-123");
  EXPECT_EQ(turn.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(turn.header("content-type"), "application/json");
  // The same key has to appear as the header and as client_turn_id in the body, so it is read from
  // the one and used to build the other.
  const std::string key(turn.header("idempotency-key").value_or(""));
  EXPECT_THAT(key, StartsWith("launcher-turn-" + std::to_string(::getpid()) + "-"));
  // The body is compared as one text, so the order of its members matters as well as their values.
  EXPECT_EQ(turn.body, R"({"client_turn_id":")" + key + R"(","message":"hi","message_date_local":")" +
                           local_date_text() + R"(","character":"Amy","language":"en","tts":true})");
}

TEST_F(ChatClientTest, TurnInputsAreCheckedBeforeAnyRequest) {
  // One character past the limit of 2000, the smallest message that must be refused for its
  // length.
  const std::string long_message(2001, 'a');
  struct Case {
    const char* name;
    std::string message, character, language, expected;
  } cases[] = {
      {"blank message", " \t ", "amy", "en", "Message is required."},
      {"2001 characters", long_message, "amy", "en", "Message must be 2000 characters or less."},
      {"blank character", "hi", "  ", "en", "Character is required."},
      {"65-character id", "hi", std::string(65, 'c'), "en", "Character must be 64 characters or less."},
      {"blank language", "hi", "amy", "", "Language is required."},
      {"33-character language", "hi", "amy", std::string(33, 'l'), "Language must be 32 characters or less."},
  };
  for (const Case& c : cases) {
    auto outcome = run(send_turn(c.message, c.character, c.language, false));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.expected) << c.name;
  }
  // No reply was set up for this test: each of the six inputs has to fail before a request goes
  // out.
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(ChatClientTest, TwoThousandCharactersOutsideAsciiAreSent) {
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":"ok"})");
  std::string message;
  // The letter takes two bytes in UTF-8, so this message is 4000 bytes but 2000 characters. A
  // limit that counted bytes would refuse it.
  for (int i = 0; i < 2000; ++i) message += "\xC3\xA9";
  EXPECT_TRUE(run(send_turn(message, "amy", "fr", false)));
}

TEST_F(ChatClientTest, FailedRepliesBecomeTheirMessages) {
  // The body is valid JSON with a usable detail, 100,013 bytes long, so only its size can explain
  // why the status line is shown in its place.
  const std::string big_detail = R"({"detail":")" + std::string(100'000, 'x') + R"("})";
  // The status decides first: a 401 has one fixed message and a 5xx shows only its status line.
  // For other failures the body is searched for a text, with non_field_errors ahead of detail
  // whatever their order in the JSON, and the status line is the fallback when no text is found.
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"503 without a body", 503, "", "Nuvel returned 503 Service Unavailable."},
      {"401 even with a message", 401, R"({"detail":"nope"})", "Session expired. Sign in again."},
      {"detail list gives its first text", 400, R"({"detail":["first","second"]})", "first"},
      {"any member is searched", 400, R"({"errors":{"x":["inner"]}})", "inner"},
      {"non_field_errors before detail", 400, R"({"detail":"d","non_field_errors":["n"]})", "n"},
      {"HTML body", 400, "<html>bad</html>", "Nuvel returned 400 Bad Request."},
      {"5xx message is not shown", 500, R"({"detail":"m"})", "Nuvel returned 500 Internal Server Error."},
      {"blank message gives the status", 400, R"({"detail":"  "})", "Nuvel returned 400 Bad Request."},
      {"100 KB body is past its cap", 400, big_detail, "Nuvel returned 400 Bad Request."},
      {"code without a phrase", 499, "", "Nuvel returned 499 <unknown status code>."},
  };
  for (const Case& c : cases) {
    reply("POST", "/api/zo-ruda/turn/", c.status, c.body);
    auto outcome = run(send_turn("hi", "amy", "en", false));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.expected) << c.name;
  }
}

TEST_F(ChatClientTest, VerificationRequiredMarksTheStoredSession) {
  // The marker is accepted under either member name, and the upper-case value shows that its case
  // does not matter.
  for (const char* body :
       {R"({"code":"email_verification_required"})", R"({"error_code":"EMAIL_VERIFICATION_REQUIRED"})"}) {
    reply("POST", "/bot/history/", 400, body);
    auto outcome = run(fetch_history("amy", std::nullopt));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Verify your email address to continue.");
    EXPECT_THAT(read_text(*dir_ / "roaming" / "Nuvel" / "auth.json"), HasSubstr("unchecked"));
  }
  // The session still opens: the rewrite kept its protected token.
  EXPECT_TRUE(identity::current_session());
  // A code with another value is not followed by a look at error_code.
  reply("POST", "/bot/history/", 400, R"({"code":"other","error_code":"email_verification_required"})");
  // The value of code ends the search for the marker and then serves as the message, since the
  // body holds no better text.
  EXPECT_EQ(run(fetch_history("amy", std::nullopt)).error().message, "other");
}

TEST_F(ChatClientTest, TheBackendDownIsReportedAsUnreachable) {
  env_.set("NUVEL_BACKEND_BASE_URL", "http://127.0.0.1:9");
  // The session is stored again for the new address so that the calls get as far as connecting,
  // which is the failure wanted here.
  ASSERT_TRUE(
      testing::store_signed_in_session(*dir_ / "roaming", "http://127.0.0.1:9", nuvel::testing::kToken));
  auto outcome = run(send_turn("hi", "amy", "en", false));
  ASSERT_FALSE(outcome);
  // Each call has its own opening words. What follows them comes from the network layer and may
  // vary, so only the start is compared.
  EXPECT_THAT(outcome.error().message, StartsWith("Could not reach Nuvel: "));
  EXPECT_THAT(run(fetch_history("amy", 5)).error().message, StartsWith("Could not load chat history: "));
  EXPECT_THAT(run(delete_remote_history("amy")).error().message,
              StartsWith("Could not delete chat history: "));
}

TEST_F(ChatClientTest, TurnRepliesThatCannotBeUsed) {
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":"   "})");
  EXPECT_EQ(run(send_turn("hi", "amy", "en", false)).error().message, "Nuvel returned an empty response.");
  // The answer is fine, but current_xp has to be a whole number, and a single bad member makes the
  // whole reply unreadable.
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":"x","current_xp":1.5})");
  EXPECT_THAT(run(send_turn("hi", "amy", "en", false)).error().message,
              StartsWith("Could not read companion response: "));
  // An answer that is too long is cut, not refused: 9000 characters come back as the first 8000.
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":")" + std::string(9000, 'a') + R"("})");
  EXPECT_EQ(run(send_turn("hi", "amy", "en", false))->answer, std::string(8000, 'a'));
}

TEST_F(ChatClientTest, HistoryReplyIsReadIntoEntries) {
  // A row is text, time and id, in that order. Of the five user rows only the first survives: the
  // others have a blank text, are no array, are empty, or hold a number where the text belongs.
  reply("POST", "/bot/history/", 200,
        R"({"user":[["  hi  "," 2024-01-01T00:00:00Z ",17],["  ","t",1],"plain",[],[5]],)"
        R"("Amy":[["hello",null,"  m1 "],["again","",2.5]]})");
  auto lists = run(fetch_history(" Amy ", std::nullopt));
  ASSERT_TRUE(lists) << lists.error().message;
  ASSERT_EQ(lists->user.size(), 1u);
  // The id arrives as the number 17 and is kept as text. The last three fields stay empty because
  // a backend row does not carry them.
  EXPECT_EQ(lists->user[0], (records::PcLiveHistoryEntry{"hi", "2024-01-01T00:00:00Z", "17", {}, {}, {}}));
  ASSERT_EQ(lists->companion.size(), 2u);
  // The companion's rows are found under the character's name as it was sent, here Amy once the
  // spaces are trimmed.
  EXPECT_EQ(lists->companion[0], (records::PcLiveHistoryEntry{"hello", {}, "m1", {}, {}, {}}));
  EXPECT_EQ(lists->companion[1].id, "2.5");
  EXPECT_EQ(backend_->requests().at(0).body, R"({"nbr_history":40,"character":"Amy"})");

  // An empty list is a valid history, but null under the character's name is not, and it fails the
  // whole reply.
  reply("POST", "/bot/history/", 200, R"({"user":[],"amy":null})");
  EXPECT_EQ(run(fetch_history("amy", 0)).error().message, "History response has an invalid format.");
  // The recorded requests pile up over the test, so the second call is at index 1. Its limit of 0
  // was raised to 1.
  EXPECT_EQ(backend_->requests().at(1).body, R"({"nbr_history":1,"character":"amy"})");
  // A top-level array has neither member, and it reads as an empty history instead of an error.
  reply("POST", "/bot/history/", 200, R"([1,2])");
  auto from_list = run(fetch_history("amy", 500));
  ASSERT_TRUE(from_list);
  EXPECT_TRUE(from_list->user.empty() && from_list->companion.empty());
  // A limit of 500 is lowered to 100, the most that is asked for.
  EXPECT_EQ(backend_->requests().at(2).body, R"({"nbr_history":100,"character":"amy"})");
  reply("POST", "/bot/history/", 200, "not json");
  EXPECT_THAT(run(fetch_history("amy", 1)).error().message,
              StartsWith("Could not read chat history response: "));
}

TEST_F(ChatClientTest, DeletionSendsTheCheckedId) {
  // A space inside the id makes it invalid, while an id of spaces alone counts as missing. Neither
  // may reach the backend, where the call would delete.
  EXPECT_EQ(run(delete_remote_history("amy x")).error().message, "Character is invalid.");
  EXPECT_EQ(run(delete_remote_history("  ")).error().message, "Character is required.");
  EXPECT_TRUE(backend_->requests().empty());
  // A 204 has no body, so success must not depend on reading one.
  reply("POST", "/bot/delete_all/", 204, "");
  EXPECT_TRUE(run(delete_remote_history("  AMY ")));
  EXPECT_EQ(backend_->requests().at(0).body, R"({"character":"amy"})");
  reply("POST", "/bot/delete_all/", 401, "");
  EXPECT_EQ(run(delete_remote_history("amy")).error().message, "Session expired. Sign in again.");
}

TEST_F(ChatClientTest, SignedOutCallsSayWhy) {
  // The stored session lives in this file, so removing it signs the user out.
  std::filesystem::remove(*dir_ / "roaming" / "Nuvel" / "auth.json");
  EXPECT_EQ(run(send_turn("hi", "amy", "en", false)).error().message, "Sign in to send launcher messages.");
}

TEST(ChatHelpers, ApiUrlJoinsAsAReference) {
  // Without a closing slash the last segment, api, is replaced by the path; with one, as in the
  // next case, it is kept. The path's leading slash does not lead back to the root of the host.
  EXPECT_EQ(api_url("http://h.test/api", "/bot/history/").value(), "http://h.test/bot/history/");
  EXPECT_EQ(api_url("http://h.test/api/", "/bot/history/").value(), "http://h.test/api/bot/history/");
  EXPECT_EQ(api_url(" https://h.test ", "bot/x/").value(), "https://h.test/bot/x/");
  EXPECT_THAT(api_url("", "/x/").error().message, StartsWith("Invalid backend API URL: "));
}

TEST(ChatHelpers, CharacterIdsAndLimits) {
  // Ids are trimmed and put in lower case. Underscore, hyphen and digits are allowed, letters
  // outside ASCII are not, and 64 characters is the longest.
  EXPECT_EQ(validate_character_id("  Zo_Ruda-2 ").value(), "zo_ruda-2");
  EXPECT_EQ(validate_character_id(std::string(64, 'a')).value(), std::string(64, 'a'));
  EXPECT_EQ(validate_character_id(std::string(65, 'a')).error().message, "Character is invalid.");
  EXPECT_EQ(validate_character_id("\xC3\xA9").error().message, "Character is invalid.");
  EXPECT_EQ(history_limit(std::nullopt), 40u);
  EXPECT_EQ(history_limit(0), 1u);
  EXPECT_EQ(history_limit(500), 100u);
  // The trim comes before the cut. Cutting to two characters first would leave only the leading
  // spaces.
  EXPECT_EQ(clip_text("  abc  ", 2), "ab");
}

}  // namespace
}  // namespace nuvel::conversation::test
