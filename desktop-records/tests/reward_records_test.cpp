/*
 * Checks the request bodies and replies of the reward calls. Bodies are written with snake_case
 * keys in a fixed order; replies are read from snake_case text, in object or array form, and then
 * turned into a value form with camelCase keys in alphabetical order. Success tests compare that
 * form as compact text, and a single table at the end covers the error texts of the three readers.
 */
#include "desktop_records/reward_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

// request_id stands before expected_cost, which alphabetical order would reverse, so bodies cannot
// be built from the sorted value form without changing this text.
TEST(RewardRequestBodies, AreCompactWithTheKeysInOrder) {
  EXPECT_EQ((WishSpinRequest{"abc", 10}).to_body(), R"({"request_id":"abc","expected_cost":10})");
  EXPECT_EQ((WishSpinRequest{"", 255}).to_body(), R"({"request_id":"","expected_cost":255})");
  EXPECT_EQ((DailyRewardClaimRequest{3}).to_body(), R"({"day":3})");
}

// The fixture carries the largest 32-bit amount, 4294967295, and the largest 64-bit gem count,
// 18446744073709551615. Both must come through reading and writing without rounding or a change of
// sign.
TEST(FirstWeekReply, GivesTheSpecifiedValueForm) {
  auto state = read_first_week_state(fixture("desktop-records/tests/fixtures/first-week-reply.json"));
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->available_day, std::optional<std::uint8_t>(3));
  EXPECT_EQ(state->next_claim_at, std::nullopt);
  ASSERT_EQ(state->days.size(), 3u);
  // The maximum amount is checked on the record as well, so a failure shows whether reading or the
  // value form lost it.
  EXPECT_EQ(state->days[1].items[1], (RewardItem{"energy", 4294967295u}));
  EXPECT_EQ(
      json::to_compact(state->to_json_value()),
      R"({"availableDay":3,"complete":false,"days":[)"
      R"({"items":[{"amount":50,"kind":"gems"}],"number":1,"status":"claimed"},)"
      R"({"items":[{"amount":50,"kind":"gems"},{"amount":4294967295,"kind":"energy"}],"number":2,)"
      R"("status":"claimed"},)"
      R"({"items":[],"number":3,"status":"available"}],"gems":18446744073709551615,"nextClaimAt":null})");
  // Integers of the value form are unsigned numbers.
  EXPECT_EQ(state->to_json_value().find("availableDay")->kind(), json::Value::Kind::unsigned_int);
}

// An absent key, an explicit null and a null in the array form all give the same state. The value
// form then writes null for both optional members, so the three inputs can no longer be told
// apart.
TEST(FirstWeekReply, OptionalMembersMayBeAbsentOrNull) {
  for (const char* text :
       {R"({"complete":true,"days":[],"gems":0})",
        R"({"complete":true,"available_day":null,"next_claim_at":null,"days":[],"gems":0})",
        "[true, null, null, [], 0]"}) {
    auto state = read_first_week_state(text);
    ASSERT_TRUE(state) << text << ": " << state.error().message;
    EXPECT_EQ(*state, (FirstWeekState{true, std::nullopt, std::nullopt, {}, 0}));
    EXPECT_EQ(json::to_compact(state->to_json_value()),
              R"({"availableDay":null,"complete":true,"days":[],"gems":0,"nextClaimAt":null})");
  }
}

// The inventory is a map with free keys, so a repeated key is allowed there, while a repeated
// record member is an error. A usage of 101 percent is kept as it is and not cut to 100.
TEST(WishesReply, GivesTheSpecifiedValueForm) {
  auto state = read_wish_state(fixture("desktop-records/tests/fixtures/wishes-reply.json"));
  ASSERT_TRUE(state) << state.error().message;
  // A key repeated in the inventory keeps the later count.
  EXPECT_EQ(state->inventory.at("ticket"), 2u);
  EXPECT_EQ(state->usage.usage_percent, 101);
  EXPECT_EQ(
      json::to_compact(state->to_json_value()),
      R"({"availableClaims":1,"gems":250,"inventory":{"shard":5,"ticket":2},)"
      R"("lastSpin":{"amount":10,"cost":0,"createdAt":"2025-01-31T08:00:00Z","id":"spin-9","kind":"gems",)"
      R"("rarity":"common","rewardId":"gems-small"},"maxBankedClaims":3,"nextFreeAt":"2025-02-01T00:00:00Z",)"
      R"("rewardVersion":2,"rewards":[)"
      R"({"amount":10,"id":"gems-small","kind":"gems","rarity":"common","weight":90},)"
      R"({"amount":1,"id":"outfit","kind":"item","rarity":"legendary","weight":10}],)"
      R"("usage":{"canRestore":true,"exhausted":false,"periodEndsAt":"2025-02-28T00:00:00Z","usagePercent":101},)"
      R"("weightTotal":100})");
}

// The spin receipt belongs to the reply and is not copied into the state: last_spin stays empty
// although a spin was just returned.
TEST(WishSpinReply, ReadsTheStateAndTheReceipt) {
  auto reply = read_wish_spin_response(fixture("desktop-records/tests/fixtures/wish-spin-reply.json"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->spin,
            (WishReceipt{"spin-10", "outfit", "item", 1, "legendary", 10, "2025-02-01T09:30:00Z"}));
  EXPECT_EQ(reply->state.usage.usage_percent, 50);
  EXPECT_EQ(reply->state.last_spin, std::nullopt);
  // A default json::Value is null, so this requires the key to exist and to hold null.
  EXPECT_EQ(*reply->state.to_json_value().find("lastSpin"), json::Value());
}

TEST(RewardReplies, ReaderErrors) {
  const std::string usage =
      R"({"usage_percent":1,"exhausted":false,"period_ends_at":"t","can_restore":false})";
  // This is an object left open on purpose. Each row adds the members it needs and the closing
  // brace.
  const std::string wish_head =
      R"({"reward_version":1,"weight_total":1,"rewards":[],"available_claims":0,"max_banked_claims":0,)";
  // One table serves three readers with different result types. The function pointer accepts the
  // lambdas below because they capture nothing.
  struct Case {
    const char* name;
    Result<void> (*read)(std::string_view);
    std::string text;
    const char* expected;
  };
  // Keeps the error and discards the record, which reduces each reader to the common Result<void>
  // form. The two lambdas after it do the same.
  const auto first_week = [](std::string_view t) -> Result<void> {
    auto r = read_first_week_state(t);
    if (!r) return r.error();
    return {};
  };
  const auto wish = [](std::string_view t) -> Result<void> {
    auto r = read_wish_state(t);
    if (!r) return r.error();
    return {};
  };
  const auto spin = [](std::string_view t) -> Result<void> {
    auto r = read_wish_spin_response(t);
    if (!r) return r.error();
    return {};
  };
  // Errors come in reading order, and missing members are reported when their object ends. A day
  // of 256, one above the 8-bit limit, is therefore named although days and gems are absent too. A
  // null counts as a first occurrence, so last_spin given twice as null is a duplicate. Unlike
  // next_claim_at, next_free_at is required and refuses null. In the row without spin the state is
  // complete, since last_spin may be absent, so the error falls on the outer record.
  const Case cases[] = {
      {"first week empty", first_week, "{}", "missing field `complete`"},
      {"day above u8", first_week, R"({"complete":false,"available_day":256})",
       "invalid value: integer `256`, expected u8"},
      {"day negative", first_week, R"({"complete":false,"available_day":-1})",
       "invalid value: integer `-1`, expected u8"},
      {"gems with a fraction", first_week, R"({"complete":false,"gems":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"gems twice", first_week, R"({"gems":1,"gems":1})", "duplicate field `gems`"},
      {"array form of four", first_week, "[true, null, null, []]",
       "invalid length 4, expected struct FirstWeekState with 5 elements"},
      {"day without number", first_week, R"({"complete":false,"days":[{}]})", "missing field `number`"},
      {"reward item without kind", first_week, R"({"complete":false,"days":[{"number":1,"items":[{}]}]})",
       "missing field `kind`"},
      {"wish empty", wish, "{}", "missing field `reward_version`"},
      {"next free time null", wish, wish_head + R"("next_free_at":null})",
       "invalid type: null, expected a string"},
      {"complete but for next_free_at", wish, wish_head + R"("gems":0,"inventory":{},"usage":)" + usage + "}",
       "missing field `next_free_at`"},
      {"last spin twice as null", wish, R"({"last_spin":null,"last_spin":null})",
       "duplicate field `last_spin`"},
      {"usage percent above u8", wish, wish_head + R"("usage":{"usage_percent":300}})",
       "invalid value: integer `300`, expected u8"},
      {"usage empty", wish, wish_head + R"("usage":{}})", "missing field `usage_percent`"},
      {"reward empty", wish, R"({"reward_version":1,"weight_total":1,"rewards":[{}]})", "missing field `id`"},
      {"inventory count negative", wish, wish_head + R"("inventory":{"a":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"receipt empty", wish, R"({"last_spin":{}})", "missing field `id`"},
      {"spin reply empty", spin, "{}", "missing field `state`"},
      {"spin reply without spin", spin,
       R"({"state":)" + wish_head +
           R"("next_free_at":"t","gems":0,"inventory":{},)"
           R"("usage":)" +
           usage + "}}",
       "missing field `spin`"},
      {"receipt array form short", spin, R"({"spin":["a","b","c",1,"r",1]})",
       "invalid length 6, expected struct WishReceipt with 7 elements"},
  };
  // Errors from nested records carry no path, so the row name is what tells two similar messages
  // apart, such as the two for a missing id.
  for (const auto& c : cases) EXPECT_EQ(without_position(outcome(c.read(c.text))), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::records
