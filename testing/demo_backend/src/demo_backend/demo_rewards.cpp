/*
 * Works out what an account may take today and records it: one numbered gem gift a day for a first
 * week, and one weighted prize draw a day. Nothing here reads the clock, picks a random number or
 * touches a balance: the caller passes in the time and the draw, and adds the returned gems
 * itself. The state builders and the claiming functions share the same availability tests, so what
 * a reply shows as claimable is what a claim accepts for the same record and time.
 */
#include "demo_backend/demo_rewards.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>

namespace nuvel::demo {

namespace {

struct WishPrize {
  std::string_view id;
  std::string_view kind;
  std::string_view rarity;
  std::uint32_t amount;
  std::uint32_t weight;
};

// The wheel, in its order; the weights add up to kWishWeightTotal.
constexpr std::array<WishPrize, 3> kPrizes = {{{"g50", "gems", "common", 50, 7000},
                                               {"reset1", "reset", "rare", 1, 2500},
                                               {"refill1", "usage_refill", "legendary", 1, 500}}};

constexpr std::uint64_t kGemsPerGiftDay = 10;

Clock::time_point start_of_day(std::int64_t day) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::days(day)));
}

// Gift n is worth n times ten gems: day 1 gives 10, day 3 gives 30, and the whole week 280.
std::uint64_t gift_gems(unsigned day) { return day * kGemsPerGiftDay; }

// The gift that can be claimed at `now`: the next one once a day has passed since the last claim.
unsigned available_gift(const RewardRecord& record, std::int64_t today) {
  // 0 stands for no gift, as gifts are numbered from 1. This test comes first, or a full week
  // would offer gift 8 on the next day.
  if (record.claimed_days >= kFirstWeekDays) return 0;
  // A last claim later than today refuses too, so a clock set back opens no second gift. With 2
  // claimed on day 100, day 100 gives 0, and day 101 or 150 gives 3.
  if (record.claimed_days > 0 && record.last_claim_day >= today) return 0;
  return record.claimed_days + 1;
}

bool wish_taken_today(const RewardRecord& record, std::int64_t today) {
  return record.last_spin_day >= today;
}

// Reads a whole number of either integer kind. A missing member, another kind, or an unsigned
// value of 2^62 or more gives the fallback; that bound keeps the cast within the signed range.
std::int64_t integer_or(const json::Value& value, std::string_view key, std::int64_t fallback) {
  const json::Value* member = value.find(key);
  if (member == nullptr) return fallback;
  if (member->kind() == json::Value::Kind::unsigned_int && member->as_u64() < (1ULL << 62))
    return static_cast<std::int64_t>(member->as_u64());
  if (member->kind() == json::Value::Kind::signed_int) return member->as_i64();
  return fallback;
}

}  // namespace

std::int64_t utc_day(Clock::time_point when) {
  // floor, not a truncating cast, puts a time before 1970 in the day that contains it: one second
  // before the epoch is day -1, not 0.
  return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
}

std::string utc_text(Clock::time_point when) {
  const std::time_t seconds = Clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

json::Value first_week_state(const RewardRecord& record, std::uint64_t gems, Clock::time_point now) {
  const std::int64_t today = utc_day(now);
  const unsigned available = available_gift(record, today);
  json::Value days(json::Array{});
  for (unsigned day = 1; day <= kFirstWeekDays; ++day) {
    json::Value entry(json::Object{});
    entry.set("number", day);
    // With 3 claimed, the last of them today, gifts 1 to 3 read claimed and 4 to 7 locked; from
    // the next day gift 4 is the available one.
    entry.set("status", day <= record.claimed_days ? "claimed" : (day == available ? "available" : "locked"));
    json::Value item(json::Object{});
    item.set("kind", "gems");
    item.set("amount", gift_gems(day));
    json::Value items(json::Array{});
    items.push(std::move(item));
    entry.set("items", std::move(items));
    days.push(std::move(entry));
  }
  json::Value reply(json::Object{});
  reply.set("complete", record.claimed_days >= kFirstWeekDays);
  reply.set("days", std::move(days));
  reply.set("gems", gems);
  reply.set("available_day", available == 0 ? json::Value() : json::Value(available));
  // When the next gift waits for the day to turn, the time it turns.
  const bool waiting = available == 0 && record.claimed_days < kFirstWeekDays;
  // Waiting implies a claim made today or later, since a record without claims has gift 1
  // available, so last_claim_day is a real day here and not the -1 default.
  reply.set("next_claim_at",
            waiting ? json::Value(utc_text(start_of_day(record.last_claim_day + 1))) : json::Value());
  return reply;
}

json::Value wish_state(const RewardRecord& record, std::uint64_t gems, Clock::time_point now) {
  const std::int64_t today = utc_day(now);
  const bool taken = wish_taken_today(record, today);
  json::Value rewards(json::Array{});
  for (const WishPrize& prize : kPrizes) {
    json::Value entry(json::Object{});
    entry.set("id", std::string(prize.id));
    entry.set("kind", std::string(prize.kind));
    entry.set("rarity", std::string(prize.rarity));
    entry.set("amount", prize.amount);
    entry.set("weight", prize.weight);
    rewards.push(std::move(entry));
  }
  json::Value reply(json::Object{});
  reply.set("reward_version", 3);
  reply.set("weight_total", kWishWeightTotal);
  reply.set("rewards", std::move(rewards));
  // Today's wish is free from the day's start; a taken one comes back when the day turns.
  reply.set("next_free_at", utc_text(start_of_day(taken ? today + 1 : today)));
  reply.set("available_claims", taken ? 0 : 1);
  reply.set("max_banked_claims", 1);
  json::Value usage(json::Object{});
  usage.set("exhausted", false);
  usage.set("usage_percent", 10);
  usage.set("can_restore", false);
  usage.set("period_ends_at", utc_text(start_of_day(today + 7)));
  reply.set("usage", std::move(usage));
  reply.set("gems", gems);
  json::Value inventory(json::Object{});
  inventory.set("reset", record.resets);
  inventory.set("usage_refill", record.usage_refills);
  reply.set("inventory", std::move(inventory));
  json::Value last;
  if (!record.last_spin.empty()) {
    // Text that does not parse leaves the same default value as no wish at all, so a damaged
    // receipt does not fail the whole reply.
    auto receipt = json::parse(record.last_spin);
    if (receipt) last = std::move(*receipt);
  }
  reply.set("last_spin", std::move(last));
  return reply;
}

Result<std::uint64_t> claim_first_week_day(RewardRecord& record, std::int64_t day, Clock::time_point now) {
  const std::int64_t today = utc_day(now);
  const unsigned available = available_gift(record, today);
  // available is 0 both after the last gift and while waiting for the next day, so testing for the
  // full week first picks the right text.
  if (record.claimed_days >= kFirstWeekDays) return fail("All seven gifts are claimed.");
  if (available == 0) return fail("Today's gift is claimed. The next one comes tomorrow.");
  if (day != static_cast<std::int64_t>(available)) return fail("That day cannot be claimed now.");
  record.claimed_days = available;
  record.last_claim_day = today;
  return gift_gems(available);
}

Result<WishOutcome> make_wish(RewardRecord& record, Clock::time_point now, std::uint32_t draw,
                              std::string receipt_id) {
  const std::int64_t today = utc_day(now);
  if (wish_taken_today(record, today)) return fail("Your free wish for today is used. Come back tomorrow.");
  const WishPrize* prize = &kPrizes.back();
  std::uint32_t reach = 0;
  for (const WishPrize& candidate : kPrizes) {
    reach += candidate.weight;
    // Each prize owns the draws below its running total that earlier prizes left: 0 to 6999 is
    // g50, 7000 to 9499 reset1, 9500 to 9999 refill1. A draw of 7000 is not below 7000, so it goes
    // on to 9500 and takes reset1.
    if (draw % kWishWeightTotal < reach) {
      prize = &candidate;
      break;
    }
  }
  WishOutcome outcome;
  outcome.receipt = json::Value(json::Object{});
  outcome.receipt.set("id", std::move(receipt_id));
  outcome.receipt.set("reward_id", std::string(prize->id));
  outcome.receipt.set("kind", std::string(prize->kind));
  outcome.receipt.set("rarity", std::string(prize->rarity));
  outcome.receipt.set("amount", prize->amount);
  outcome.receipt.set("created_at", utc_text(now));
  outcome.receipt.set("cost", 0);
  // Gems are only handed back for the caller to add; resets and refills are counted in the record.
  if (prize->kind == "gems") outcome.gems = prize->amount;
  if (prize->kind == "reset") record.resets += prize->amount;
  if (prize->kind == "usage_refill") record.usage_refills += prize->amount;
  record.last_spin_day = today;
  record.last_spin = json::to_compact(outcome.receipt);
  return outcome;
}

json::Value reward_record_json(const RewardRecord& record) {
  json::Value value(json::Object{});
  value.set("claimed_days", record.claimed_days);
  value.set("last_claim_day", record.last_claim_day);
  value.set("last_spin_day", record.last_spin_day);
  value.set("last_spin", record.last_spin);
  value.set("resets", record.resets);
  value.set("usage_refills", record.usage_refills);
  return value;
}

RewardRecord reward_record_from_json(const json::Value& value) {
  RewardRecord record;
  // Clamped before the cast, since a negative number would become a huge unsigned one: -3 reads as
  // 0 and 12 as 7.
  record.claimed_days = static_cast<unsigned>(
      std::clamp<std::int64_t>(integer_or(value, "claimed_days", 0), 0, kFirstWeekDays));
  record.last_claim_day = integer_or(value, "last_claim_day", -1);
  record.last_spin_day = integer_or(value, "last_spin_day", -1);
  record.last_spin = std::string(value.string_or_empty("last_spin"));
  record.resets = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_or(value, "resets", 0)));
  record.usage_refills =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_or(value, "usage_refills", 0)));
  return record;
}

}  // namespace nuvel::demo
