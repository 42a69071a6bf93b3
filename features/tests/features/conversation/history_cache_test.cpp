// The local chat history cache and its recordings, on real files: the file's layout, the scope key, the
// fallback read and its limits, the merge with the backend's history, clearing, the recordings of typed and
// voice turns, the removal of a deleted account's conversations, the bounds, and files that are no cache.
#include "features/conversation/history_cache.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "features/conversation/conversation_recording.hpp"
#include "testing/build_paths.hpp"
#include "testing/log_capture.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::conversation::test {
using nuvel::testing::mode_of;
using nuvel::testing::read_text;
using nuvel::testing::write_text;

namespace {

using records::PcLiveHistoryEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Already in the form that a scope key gives it, with no closing slash, so tests can build an
// expected scope as kBase, a bar and the account.
constexpr const char* kBase = "http://127.0.0.1:8000";

// message_id is left unset, so the entries get ids made from the turn id unless a test fills it
// in.
runtime_control::RuntimeCompletedTurn voice_turn(std::string id, std::string assistant,
                                                 std::string completion,
                                                 std::optional<std::string> goal = std::nullopt) {
  runtime_control::RuntimeCompletedTurn turn;
  turn.turn_id = std::move(id);
  turn.user_text = "What is up?";
  turn.assistant_text = std::move(assistant);
  turn.completion_status = std::move(completion);
  turn.goal_status = std::move(goal);
  return turn;
}

// Texts and ids are numbered from 0, so the last of 150 entries with prefix u is u149 with id
// u-id-149. The tests use that to see which end of a list was kept.
std::vector<PcLiveHistoryEntry> entries(int count, const std::string& prefix) {
  std::vector<PcLiveHistoryEntry> out;
  for (int i = 0; i < count; ++i)
    out.push_back({prefix + std::to_string(i), {}, prefix + "-id-" + std::to_string(i), {}, {}, {}});
  return out;
}

class HistoryCacheTest : public nuvel::testing::SignedInFixture {
 protected:
  // Replaces what depends on the clock with fixed marks so that the file can be compared with a
  // stored one: the update time, the milliseconds inside local ids and the recorded times. An id
  // such as local-user-1700000000000 becomes local-user-<ms>.
  std::string normalised_file() {
    std::string text = read_text(cache_file());
    text = std::regex_replace(text, std::regex(R"("updatedAtMs": \d+)"), R"("updatedAtMs": <ms>)");
    text = std::regex_replace(text, std::regex(R"(local-(user|companion)-\d+)"), "local-$1-<ms>");
    // Only times with a numeric offset such as +02:00 match. One written with Z would stay as it
    // is and fail the comparison.
    text = std::regex_replace(text, std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d")"),
                              R"("<time>")");
    return text;
  }
};

TEST_F(HistoryCacheTest, ExchangeAndVoiceTurnLandInTheFileLayout) {
  // The query and fragment of the address, the spaces, and the capitals in the name and account
  // must all fall away here. Otherwise the voice turn below, given the plain forms, would start a
  // second conversation.
  auto typed = cache_text_exchange(" Amy ", backend_->origin() + "/?q=1#f", " Ada@Example.com ",
                                   "  Hi \"there\"  ", "Hello \xC3\xA9");
  ASSERT_TRUE(typed) << typed.error().message;
  auto voiced = cache_voice_turn("amy", backend_->origin(), "ada@example.com", [] {
    // The blank reply and the statuses in mixed case are deliberate: the stored file shows what is
    // written in their place.
    auto turn = voice_turn("turn-1", "  ", "Failed", "PARTIAL");
    turn.message_id = "m-2";
    return turn;
  }());
  ASSERT_TRUE(voiced) << voiced.error().message;
  std::string golden = read_text(std::filesystem::path(nuvel::testing::build_paths::kSourceDir) /
                                 "features/tests/features/conversation/fixtures/history-exchange.json");
  // The test backend's origin is known only at run time, so the stored file holds a mark for it.
  golden = std::regex_replace(golden, std::regex("<origin>"), backend_->origin());
  EXPECT_EQ(normalised_file(), golden);
  // Only the owner may read the conversations: 0600 for the file and 0700 for its folder.
  EXPECT_EQ(mode_of(cache_file()), 0600u);
  EXPECT_EQ(mode_of(local()), 0700u);

  // The two ids of one exchange carry one recording time.
  const std::string user_id = *typed->user.at(0).id, companion_id = *typed->companion.at(0).id;
  // Cutting off the two prefixes leaves the milliseconds, which have to be equal for both halves
  // of the exchange.
  EXPECT_EQ(user_id.substr(std::string("local-user-").size()),
            companion_id.substr(std::string("local-companion-").size()));
  // Two entries, one typed and one spoken, show that both calls reached the same conversation.
  EXPECT_EQ(voiced->user.size(), 2u);
  EXPECT_EQ(voiced->companion.at(1).goal_status, "partial");
}

TEST_F(HistoryCacheTest, TheSameVoiceTurnTwiceIsKeptOnce) {
  ASSERT_TRUE(cache_text_exchange("amy", kBase, "", "first", "reply"));
  ASSERT_TRUE(cache_voice_turn("amy", kBase, "", voice_turn("t-7", "one", "partial")));
  // The turn id is what makes it the same turn. The second recording replaces the text and status
  // of the first, so the lists hold the typed exchange and one voice turn, not three entries.
  auto again = cache_voice_turn("amy", kBase, "", voice_turn("t-7", "two", "succeeded"));
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->user.size(), 2u);
  ASSERT_EQ(again->companion.size(), 2u);
  // The time comes from the clock, so it is copied from the result and takes no part in the
  // comparison. The id is built from the turn id because the turn has no message_id.
  EXPECT_EQ(again->companion[1],
            (PcLiveHistoryEntry{"two", again->companion[1].created_at, "voice-companion-t-7", "t-7",
                                "succeeded", std::nullopt}));
  EXPECT_EQ(again->user[1].id, "voice-user-t-7");
  // Reads the file again, since the list returned by the recording alone would not show what was
  // saved.
  EXPECT_EQ(cached_history("amy", kBase, "", std::nullopt)->companion.size(), 2u);
}

TEST_F(HistoryCacheTest, VoiceTurnChecksAndSummaries) {
  auto no_text = voice_turn("t", "a", "done");
  no_text.user_text = "   ";
  EXPECT_EQ(cache_voice_turn("amy", kBase, "", no_text).error().message, "User message is required.");
  // A status must be a single word, so the space is what makes this one invalid; the goal in the
  // next check fails for the same reason.
  EXPECT_EQ(cache_voice_turn("amy", kBase, "", voice_turn("t", "a", "not ok")).error().message,
            "Completion status is invalid.");
  EXPECT_EQ(cache_voice_turn("amy", kBase, "", voice_turn("t", "a", "done", "in progress")).error().message,
            "Goal status is invalid.");
  // All three refusals come before the first write, so not even an empty cache file may exist.
  EXPECT_FALSE(std::filesystem::exists(cache_file()));

  // provider_error wins in either position. After that a partial goal turns a failure into a
  // partly completed request, a success stays finished even when its goal is blocked, and other
  // failures get the general sentence.
  struct Case {
    const char* completion;
    std::optional<std::string> goal;
    const char* expected;
  } cases[] = {
      {"provider_error", "partial", "Nuvel could not complete this request because the AI provider failed."},
      {"failed", "partial", "Nuvel completed only part of this request."},
      {"succeeded", std::nullopt, "Nuvel finished processing this request."},
      {"succeeded", "blocked", "Nuvel finished processing this request."},
      {"error", std::nullopt, "Nuvel could not complete this request."},
      {"succeeded", "provider_error",
       "Nuvel could not complete this request because the AI provider failed."},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_turn_summary(c.completion, c.goal), c.expected) << c.completion;
  auto long_text = voice_turn("t-long", "", "done");
  // Spoken text cannot be sent back to be shortened, so it is cut to 8000 characters, while a
  // typed message past its limit is refused.
  long_text.user_text = std::string(9000, 'u');
  EXPECT_EQ(cache_voice_turn("amy", kBase, "", long_text)->user.back().text, std::string(8000, 'u'));
}

TEST_F(HistoryCacheTest, TypedMessagesAreRefusedPastTheirLengths) {
  // The length is taken after trimming: 2002 characters with the two spaces, 2000 without them, so
  // this one passes. The companion's text sits exactly on its own limit of 8000.
  EXPECT_TRUE(
      cache_text_exchange("amy", kBase, "", " " + std::string(2000, 'u') + " ", std::string(8000, 'c')));
  EXPECT_EQ(cache_text_exchange("amy", kBase, "", std::string(2001, 'u'), "c").error().message,
            "User message must be 2000 characters or less.");
  EXPECT_EQ(cache_text_exchange("amy", kBase, "", "u", std::string(8001, 'c')).error().message,
            "Companion message must be 8000 characters or less.");
  EXPECT_EQ(cache_text_exchange("amy", kBase, "", " ", "c").error().message, "User message is required.");
  EXPECT_EQ(cache_text_exchange("amy", kBase, "", "u", "").error().message, "Companion message is required.");
  EXPECT_EQ(cache_text_exchange("", kBase, "", "u", "c").error().message, "Character is required.");
}

TEST_F(HistoryCacheTest, NoFileReadsEmptyAndCreatesOnlyTheFolder) {
  auto lists = cached_history("amy", kBase, "", std::nullopt);
  ASSERT_TRUE(lists) << lists.error().message;
  EXPECT_TRUE(lists->user.empty() && lists->companion.empty());
  EXPECT_EQ(mode_of(local()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(HistoryCacheTest, FallbackLimits) {
  // Both lists are longer than the highest limit of 100, so each case below has to cut them.
  ASSERT_TRUE(merge_remote_history("amy", kBase, "", {entries(150, "u"), entries(120, "c")}));
  struct Case {
    std::optional<std::uint32_t> limit;
    // Zero is raised to 1, 500 is lowered to 100, and no limit means 40, the same bounds as for
    // the backend's history.
    std::size_t count;
  } cases[] = {{0, 1}, {500, 100}, {std::nullopt, 40}, {7, 7}};
  for (const Case& c : cases) {
    auto lists = cached_history("amy", kBase, "", c.limit);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->user.size(), c.count);
    // Entries are dropped from the front, so the newest one is last whatever the limit: with a
    // limit of 0 the only user entry left is u149.
    EXPECT_EQ(lists->user.back().text, "u149");
    EXPECT_EQ(lists->companion.back().text, "c119");
  }
}

TEST_F(HistoryCacheTest, MergeCleansAndCarriesTheVoiceStatusesOver) {
  ASSERT_TRUE(cache_voice_turn("amy", kBase, "", [] {
    auto turn = voice_turn("t-1", "spoken", "partial", "met");
    // With a message_id the companion entry is stored under m1, which is how the merge below
    // recognises the backend's copy of it.
    turn.message_id = "m1";
    return turn;
  }()));
  // This exchange is absent from the backend's lists and must be gone after the merge: the
  // backend's history replaces the cached one and does not add to it.
  ASSERT_TRUE(cache_text_exchange("amy", kBase, "", "typed", "answer"));
  // The first entry matches the voice turn once its id is trimmed, the second has no text and is
  // dropped, and the third is too long and carries one usable status and one with a space in it.
  std::vector<PcLiveHistoryEntry> companion = {
      {"  from backend  ", " 2024 ", " m1 ", {}, {}, {}},
      {"   ", {}, "blank", {}, {}, {}},
      {std::string(9000, 'x'), {}, {}, " t ", " Done ", "no way"},
  };
  auto merged = merge_remote_history("amy", kBase, "", {{}, companion});
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_EQ(merged->companion.size(), 2u);
  // Text, time and id come from the backend. The turn id and both statuses come from the cached
  // voice turn, since the backend's entry had none and a plain replacement would lose them.
  EXPECT_EQ(merged->companion[0],
            (PcLiveHistoryEntry{"from backend", "2024", "m1", "t-1", "partial", "met"}));
  // The text is cut to 8000 characters, the status is trimmed and put in lower case, and the goal
  // that is no single word is dropped without failing the merge.
  EXPECT_EQ(merged->companion[1], (PcLiveHistoryEntry{std::string(8000, 'x'), {}, {}, "t", "done", {}}));
  EXPECT_TRUE(merged->user.empty());
}

TEST_F(HistoryCacheTest, OtherSchemaVersionReadsEmptyAndIsReplaced) {
  write_text(
      cache_file(),
      R"({"schemaVersion":2,"conversations":[{"scope":"s","character":"c","updatedAtMs":1,"user":[],"companion":[]}]})");
  // A version other than 1 counts as no history and is not an error, so a read never fails because
  // of it.
  EXPECT_TRUE(cached_history("c", kBase, "", 5)->user.empty());
  ASSERT_TRUE(merge_remote_history("amy", kBase, "", {entries(1, "u"), {}}));
  auto cache = read_history_cache();
  ASSERT_TRUE(cache);
  // The merge writes a whole new file in version 1, and the conversation from the other version is
  // not carried over.
  EXPECT_EQ(cache->schema_version, 1u);
  ASSERT_EQ(cache->conversations.size(), 1u);
  EXPECT_EQ(cache->conversations[0].character, "amy");
}

TEST_F(HistoryCacheTest, AFileThatIsNoCacheIsSetAsideAndAFreshOneStarted) {
  auto capture = std::make_shared<nuvel::testing::LogCapture>("nuvel_core::features::conversation::history");
  logging::install_logger(capture, logging::LogLevel::trace);
  // Three ways to be no cache: text that is not JSON, JSON without its conversations, and bytes
  // that are not UTF-8.
  for (std::string broken :
       {std::string("{not json"), std::string(R"({"schemaVersion":1})"), std::string("\xFF\xFE")}) {
    write_text(cache_file(), broken);
    auto recorded = cache_text_exchange("amy", kBase, "", "hi", "hello");
    ASSERT_TRUE(recorded) << recorded.error().message;
    // One entry shows that the recording went into a fresh cache instead of failing on the broken
    // one.
    EXPECT_EQ(recorded->user.size(), 1u);
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(local())) {
      // The end of the name varies, so the copy is found by its prefix and by its bytes, which
      // must be the broken content unchanged.
      if (entry.path().filename().string().starts_with("zo-ruda-history-cache.json.corrupt-") &&
          read_text(entry.path()) == broken) {
        kept = true;
        std::filesystem::remove(entry.path());
      }
    }
    EXPECT_TRUE(kept) << broken;
  }
  // One record for each broken file. Its message names the copy, so a user can find what was set
  // aside.
  EXPECT_EQ(capture->records().size(), 3u);
  EXPECT_THAT(capture->records().at(0).message, HasSubstr("kept as zo-ruda-history-cache.json.corrupt-"));
  // Takes the capture out again, so that later tests do not log into it.
  logging::install_logger(nullptr, logging::LogLevel::off);
}

TEST_F(HistoryCacheTest, ClearRemovesTheScopeAndWritesTheFile) {
  // Clearing when there is no file succeeds and still writes one.
  EXPECT_TRUE(clear_cached_history("amy", kBase, ""));
  EXPECT_TRUE(std::filesystem::exists(cache_file()));
  ASSERT_TRUE(cache_text_exchange("amy", kBase, "", "a", "b"));
  ASSERT_TRUE(cache_text_exchange("amy", kBase, "other", "a", "b"));
  // The character's case and the closing slash differ from the recording, but both come to the
  // same conversation. The one under the account other has the same character and has to stay.
  ASSERT_TRUE(clear_cached_history("AMY", kBase + std::string("/"), ""));
  auto cache = read_history_cache();
  ASSERT_EQ(cache->conversations.size(), 1u);
  EXPECT_EQ(cache->conversations[0].scope, std::string(kBase) + "|other");
}

TEST_F(HistoryCacheTest, RemovingAnAccountTakesItsConversationsOnThatBackendAndNothingElse) {
  // Unlike clearing, this leaves the folder without a cache file when there is nothing to take
  // out.
  EXPECT_TRUE(remove_account_history(kBase, {"ada@example.test"}));
  EXPECT_FALSE(std::filesystem::exists(cache_file())) << "nothing to remove writes nothing";

  const std::string elsewhere = "http://127.0.0.1:9000";
  // The first two rows are one account in two spellings with two characters, and the third is the
  // same person under a label. The others differ in account or backend and must outlive the first
  // removal.
  const struct {
    const char* character;
    std::string backend;
    const char* key;
  } written[] = {{"amy", kBase, "ada@example.test"},
                 {"bea", kBase, " ADA@Example.test "},
                 {"amy", kBase, "Ada"},
                 {"amy", kBase, "bob@example.test"},
                 {"amy", kBase, ""},
                 {"amy", elsewhere, "ada@example.test"}};
  for (const auto& w : written) ASSERT_TRUE(cache_text_exchange(w.character, w.backend, w.key, "a", "b"));
  // Sorted, so the comparisons below do not depend on the order in which the file keeps its
  // conversations.
  const auto scopes = [] {
    std::vector<std::string> out;
    const auto cache = read_history_cache();
    for (const auto& conversation : cache->conversations)
      out.push_back(conversation.scope + " " + conversation.character);
    std::sort(out.begin(), out.end());
    return out;
  };

  // The address and the label; the backend in another spelling is the same backend.
  ASSERT_TRUE(remove_account_history(kBase + std::string("/"), {"Ada@example.test", "ada", " "}));
  // Three of the six are gone: amy and bea under the address, and amy under the label. The blank
  // key was skipped because real ones stood beside it, so the anonymous conversation is still
  // there.
  EXPECT_EQ(scopes(), (std::vector<std::string>{std::string(kBase) + "|anonymous amy",
                                                std::string(kBase) + "|bob@example.test amy",
                                                elsewhere + "|ada@example.test amy"}));
  // An account with neither is the anonymous scope.
  ASSERT_TRUE(remove_account_history(kBase, {"", "  "}));
  // Here every key is blank, and only then does the removal mean the anonymous scope.
  EXPECT_EQ(scopes(), (std::vector<std::string>{std::string(kBase) + "|bob@example.test amy",
                                                elsewhere + "|ada@example.test amy"}));
  EXPECT_THAT(remove_account_history("not a url", {"ada"}).error().message,
              StartsWith("Backend URL is invalid for local history cache: "));
  EXPECT_EQ(scopes().size(), 2u);
}

TEST_F(HistoryCacheTest, SixtyFourNewerConversationsLeaveNoRoom) {
  Conversations full;
  // The times start at 4,000,000,000,000 ms, late in the year 2096, so a recording made now is
  // older than all 64.
  for (int i = 0; i < 64; ++i) {
    full.push_back({"s" + std::to_string(i), "c", static_cast<json::u128>(4'000'000'000'000ull + i), {}, {}});
  }
  ASSERT_TRUE(write_history_cache(full));
  const std::string before = read_text(cache_file());
  // The clock reads earlier than every kept conversation: the recording would not be kept.
  auto typed = cache_text_exchange("amy", kBase, "", "hi", "hello");
  // With only the 64 latest kept, the new exchange would be the 65th and the first to be dropped.
  // The call reports an error so that the caller does not take it for saved.
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "Could not access saved local conversation cache.");
  EXPECT_EQ(cache_voice_turn("amy", kBase, "", voice_turn("t", "a", "done")).error().message,
            "Could not access saved local conversation cache.");
  EXPECT_EQ(read_text(cache_file()), before);

  // A merge keeps the 64 latest: an older conversation drops when the merge is the newest.
  full.pop_back();
  full.push_back({"old", "c", 1, {}, {}});
  ASSERT_TRUE(write_history_cache(full));
  ASSERT_TRUE(merge_remote_history("amy", kBase, "", {}));
  auto cache = read_history_cache();
  // The merge adds a conversation dated now, which makes 65, and the one dated 1 ms is dropped to
  // return to 64.
  ASSERT_EQ(cache->conversations.size(), 64u);
  for (const auto& conversation : cache->conversations) EXPECT_NE(conversation.scope, "old");
}

TEST_F(HistoryCacheTest, TheStartRemovesAnOldTemporaryOfTheCacheAndNothingElse) {
  // Leaves JSON that breaks off in the middle, as an interrupted write would, and moves the file's
  // time back by the given age.
  const auto plant = [](const std::filesystem::path& path, std::chrono::seconds age) {
    std::filesystem::create_directories(path.parent_path());
    write_text(path, "{\"schemaVersion\": 1, \"conv");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  };
  const std::filesystem::path temporary = cache_file().parent_path() / "zo-ruda-history-cache.tmp";
  const std::filesystem::path other = cache_file().parent_path() / "notes.tmp";
  plant(temporary, std::chrono::hours(1));
  plant(other, std::chrono::hours(1));
  // The result says whether a file was removed, so it is true here and false for the fresh one
  // below.
  EXPECT_TRUE(remove_stale_history_temporary());
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_TRUE(std::filesystem::exists(other)) << "only the cache's own temporary name";

  // The same name with an age of zero: the age alone now decides, and the file has to stay.
  plant(temporary, std::chrono::seconds(0));
  EXPECT_FALSE(remove_stale_history_temporary()) << "a fresh one may be another program's write under way";
  EXPECT_TRUE(std::filesystem::exists(temporary));
}

TEST(HistoryScopeKey, NamesOneScopePerBackendAndAccount) {
  // Keys are compared as text, so every spelling of a backend must give one form: scheme and host
  // in lower case, default ports 443 and 80 dropped, and no query, fragment or closing slash. A
  // blank account becomes anonymous, and an account typed as ANONYMOUS shares that scope.
  struct Case {
    const char* base;
    const char* account;
    const char* expected;
  } cases[] = {
      {" HTTPS://API.Example.com:443/?x=1#frag ", "", "https://api.example.com|anonymous"},
      {"https://api.example.com///", "  Ada@Example.COM ", "https://api.example.com|ada@example.com"},
      {"http://127.0.0.1:80/api/", "ANONYMOUS", "http://127.0.0.1/api|anonymous"},
      {"http://127.0.0.1:8000", "label", "http://127.0.0.1:8000|label"},
  };
  for (const Case& c : cases) EXPECT_EQ(history_scope_key(c.base, c.account).value(), c.expected) << c.base;
  // The key is written into the cache file, so an address with a user name and password is
  // refused, which keeps them off the disk.
  EXPECT_EQ(history_scope_key("https://u:p@api.example.com", "").error().message,
            "Backend URL for local history cache must not include credentials.");
  EXPECT_THAT(history_scope_key("", "").error().message,
              StartsWith("Backend URL is invalid for local history cache: "));
  // 160 characters is the longest account key and 161 is refused. A control character is refused
  // at any length.
  EXPECT_TRUE(history_scope_key("https://a.test", std::string(160, 'k')));
  EXPECT_EQ(history_scope_key("https://a.test", std::string(161, 'k')).error().message,
            "Account key is invalid.");
  EXPECT_EQ(history_scope_key("https://a.test", "a\x01").error().message, "Account key is invalid.");
}

TEST(HistoryStatus, TokensAreSmallWordsOfLettersDigitsAndUnderscores) {
  // A status is trimmed and put in lower case before it is checked, so the form returned is the
  // one to store and compare.
  EXPECT_EQ(normalize_status("  Partial "), "partial");
  EXPECT_EQ(normalize_status("provider_error"), "provider_error");
  EXPECT_EQ(normalize_status(std::string(64, 'a')), std::string(64, 'a'));
  // Nothing is shortened: at 65 characters the status is dropped whole, just like one with a space
  // inside or a blank one.
  EXPECT_EQ(normalize_status(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(normalize_status("in progress"), std::nullopt);
  EXPECT_EQ(normalize_status("  "), std::nullopt);
}

}  // namespace
}  // namespace nuvel::conversation::test
