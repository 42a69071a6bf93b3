#include "desktop_records/chat_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

struct ChatCase {
  const char* name;
  std::string input;
  const char* expected;
};

TEST(ChatRequestBodies, AreCompactWithEveryKeyInOrder) {
  EXPECT_EQ(
      (ChatTurnRequest{"turn-1", "Wie geht's?\n\"gut\"", "2024-06-10T08:13:20+02:00", "hiyori", "de", true})
          .to_body(),
      R"({"client_turn_id":"turn-1","message":"Wie geht's?\n\"gut\"",)"
      R"("message_date_local":"2024-06-10T08:13:20+02:00","character":"hiyori","language":"de","tts":true})");
  EXPECT_EQ((ChatHistoryRequest{18446744073709551615u, "hiyori"}).to_body(),
            R"({"nbr_history":18446744073709551615,"character":"hiyori"})");
  EXPECT_EQ((DeleteHistoryRequest{"hiyori"}).to_body(), R"({"character":"hiyori"})");
}

TEST(TurnReply, ReadsTheReplyAndSkipsUnknownKeys) {
  auto reply = read_turn_response(fixture("desktop-records/tests/fixtures/turn-reply.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->answer, "Hello!");
  EXPECT_EQ(reply->tts_url, std::nullopt);
  // Keys match case included: the lower-case spelling is an unknown key.
  EXPECT_EQ(reply->nsfw_locked, std::optional<bool>(false));
  EXPECT_EQ(reply->current_xp, std::optional<std::int64_t>(-3));
  EXPECT_EQ(reply->current_energy, std::nullopt);

  EXPECT_EQ(
      outcome(read_turn_response(fixture("desktop-records/tests/fixtures/turn-reply-float-energy.json"))),
      "invalid type: floating point `1.5`, expected i64 at line 1 column 38");
}

TEST(TurnReply, ReaderTexts) {
  const ChatCase cases[] = {
      {"answer only", R"({"answer":"a"})", "<ok>"},
      {"without answer", R"({"tts_url":"u"})", "missing field `answer`"},
      {"one-element array", R"(["a"])", "<ok>"},
      {"six elements", R"(["a",null,"joy",1,2,true])", "<ok>"},
      {"seven elements", R"(["a",null,null,null,null,null,null])", "trailing characters"},
      {"empty array", "[]", "invalid length 0, expected struct BackendPcLiveTurnResponse with 6 elements"},
      {"xp above i64", R"({"answer":"a","current_xp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"NSFW_locked string", R"({"answer":"a","NSFW_locked":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {"repeated answer", R"({"answer":"a","answer":"b"})", "duplicate field `answer`"},
      {"a boolean", "false", "invalid type: boolean `false`, expected struct BackendPcLiveTurnResponse"},
      // An unknown member is skipped whatever well-formed value it holds.
      {"a number too large for a float", R"({"answer":"a","x":1e400})", "<ok>"},
      {"a negative one", R"({"answer":"a","x":-1e400})", "<ok>"},
      {"nesting past the limit",
       R"({"answer":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "<ok>"},
      {"a malformed number", R"({"answer":"a","x":1e})", "invalid number"},
      {"an unclosed list", R"({"answer":"a","x":[)", "EOF while parsing a list"},
      {"an unclosed list after an element", R"({"answer":"a","x":[1)", "EOF while parsing a list"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_turn_response(c.input))), c.expected) << c.name;
}

TEST(TurnReply, ValueFormHasEveryKeyInKeyOrder) {
  auto answer_only = read_turn_response(R"({"answer":"a"})");
  ASSERT_TRUE(answer_only);
  EXPECT_EQ(json::to_compact(answer_only->to_json_value()),
            R"({"answer":"a","currentEnergy":null,"currentXp":null,"nsfwLocked":null,"singleEmotion":null,)"
            R"("ttsUrl":null})");
  auto full = read_turn_response(R"(["a","https://cdn/x.mp3","joy",-1,2,true])");
  ASSERT_TRUE(full);
  EXPECT_EQ(json::to_compact(full->to_json_value()),
            R"({"answer":"a","currentEnergy":-1,"currentXp":2,"nsfwLocked":true,"singleEmotion":"joy",)"
            R"("ttsUrl":"https://cdn/x.mp3"})");
}

TEST(HistoryCacheFile, ReadsAndRewritesTheFileByteForByte) {
  const std::string text = fixture("desktop-records/tests/fixtures/history-cache.json");
  auto cache = read_history_cache(text);
  ASSERT_TRUE(cache) << cache.error().message;
  ASSERT_EQ(cache->conversations.size(), 1u);
  const auto& conversation = cache->conversations[0];
  EXPECT_EQ(conversation.updated_at_ms, json::u128{1718000000123});
  ASSERT_EQ(conversation.companion.size(), 1u);
  EXPECT_EQ(conversation.companion[0].text, "Hello!\nHow are you?");
  EXPECT_EQ(conversation.companion[0].goal_status, std::optional<std::string>("met"));
  auto written = write_history_cache(*cache);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

TEST(HistoryCacheFile, EmptyRootIsWrittenAsItsTwoKeys) {
  auto cache = read_history_cache(R"({"conversations":[],"schemaVersion":1})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(write_history_cache(*cache).value(), "{\n  \"schemaVersion\": 1,\n  \"conversations\": []\n}");
}

TEST(HistoryCacheFile, EntryWithTextOnlyIsWrittenWithFiveNulls) {
  auto entry = json::read<PcLiveHistoryEntry>(R"({"text":"hi"})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(
      json::write_compact(*entry),
      R"({"text":"hi","createdAt":null,"id":null,"turnId":null,"completionStatus":null,"goalStatus":null})");
}

TEST(HistoryCacheFile, RecordReaderTexts) {
  const ChatCase entry_cases[] = {
      {"text and two nulls", R"(["t",null,null])", "<ok>"},
      {"all six", R"(["t","c","i","turn","done","met"])", "<ok>"},
      {"two elements", R"(["t",null])",
       "invalid length 2, expected struct PcLiveHistoryEntry with 6 elements"},
      {"without text", R"({"id":"i"})", "missing field `text`"},
      {"null text", R"({"text":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : entry_cases) {
    EXPECT_EQ(without_position(outcome(json::read<PcLiveHistoryEntry>(c.input))), c.expected) << c.name;
  }

  const ChatCase root_cases[] = {
      {"without conversations", R"({"schemaVersion":1})", "missing field `conversations`"},
      {"without both", R"({})", "missing field `schemaVersion`"},
      {"schemaVersion too wide", R"({"schemaVersion":65536,"conversations":[]})",
       "invalid value: integer `65536`, expected u16"},
      {"schemaVersion negative", R"({"schemaVersion":-1,"conversations":[]})",
       "invalid value: integer `-1`, expected u16"},
      {"conversations an object", R"({"schemaVersion":1,"conversations":{}})",
       "invalid type: map, expected a sequence"},
      {"one-element array", "[1]",
       "invalid length 1, expected struct PcLiveHistoryCacheFile with 2 elements"},
      {"conversation in array form", R"([1,[["s","c",5,[],[["t",null,null]]]]])", "<ok>"},
      {"conversation without companion", R"([1,[["s","c",5,[]]]])",
       "invalid length 4, expected struct PcLiveHistoryCacheConversation with 5 elements"},
      {"conversation missing user first", R"([1,[{"scope":"s","character":"c","updatedAtMs":1}]])",
       "missing field `user`"},
  };
  for (const auto& c : root_cases) {
    EXPECT_EQ(without_position(outcome(read_history_cache(c.input))), c.expected) << c.name;
  }
}

TEST(HistoryCacheFile, UpdatedAtMsIsAPlainRunOfDigits) {
  const ChatCase cases[] = {
      {"13-digit millisecond time", R"(["s","c",1718000000123,[],[]])", "<ok>"},
      {"zero", R"(["s","c",0,[],[]])", "<ok>"},
      {"2^128 - 1", R"(["s","c",340282366920938463463374607431768211455,[],[]])", "<ok>"},
      {"2^128", R"(["s","c",340282366920938463463374607431768211456,[],[]])",
       "number out of range at line 1 column 48"},
      {"minus one", R"(["s","c",-1,[],[]])", "number out of range at line 1 column 10"},
      {"leading zero", R"(["s","c",01,[],[]])", "invalid number at line 1 column 11"},
      {"a string", R"(["s","c","1",[],[]])", "invalid number at line 1 column 10"},
      {"exponent in the array form", R"(["s","c",1e3,[],[]])", "expected `,` or `]` at line 1 column 11"},
      {"exponent in an object", R"({"scope":"s","character":"c","updatedAtMs":1e3,"user":[],"companion":[]})",
       "expected `,` or `}` at line 1 column 45"},
      {"fraction in an object",
       R"({"scope":"s","character":"c","updatedAtMs":10.5,"user":[],"companion":[]})",
       "expected `,` or `}` at line 1 column 46"},
      {"digits split by a blank", R"(["s","c",1 2,[],[]])", "expected `,` or `]` at line 1 column 12"},
      {"end of text", R"(["s","c",)", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(json::read<PcLiveHistoryCacheConversation>(c.input)), c.expected) << c.name;
  }

  auto big = json::read<PcLiveHistoryCacheConversation>(
      R"(["s","c",340282366920938463463374607431768211455,[],[]])");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->updated_at_ms, ~json::u128{0});
  auto from_value = json::from_value<PcLiveHistoryCacheConversation>(*json::parse(R"(["s","c",-1,[],[]])"));
  EXPECT_EQ(outcome(from_value), "invalid value: integer `-1`, expected u128");
}

// Whatever time the reader accepts, the writer writes back: one conversation with a time above 64 bits
// must not make every later save fail. Only the JSON-value form, whose numbers hold 64 bits, refuses it.
TEST(HistoryCacheFile, TimesAbove64BitsAreWrittenBackWhole) {
  for (const json::u128 time : {json::u128{1} << 64, ~json::u128{0}, (json::u128{1} << 64) - 1}) {
    PcLiveHistoryCacheFile cache{1, {{"pc-live", "hiyori", time, {}, {}}}};
    auto text = write_history_cache(cache);
    ASSERT_TRUE(text) << text.error().message;
    auto back = read_history_cache(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, cache);
    EXPECT_EQ(write_history_cache(*back).value(), *text);
  }
  const std::string most = R"(340282366920938463463374607431768211455)";
  auto read = read_history_cache(R"({"schemaVersion":1,"conversations":[["s","c",)" + most + R"(,[],[]]]})");
  ASSERT_TRUE(read);
  auto written = write_history_cache(*read);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("\"updatedAtMs\": " + most + ","), std::string::npos) << *written;
  EXPECT_EQ(outcome(json::to_value(read->conversations[0])), "number out of range");
}

}  // namespace
}  // namespace nuvel::records
