// The demo backend's reward rules, as the program expects a backend to keep them. A day is a calendar day
// in UTC, and it turns at midnight UTC:
// - the first week: seven numbered gifts, claimed in order, one a day; the next gift becomes available on
//   the day after the last claim (a day missed in between takes nothing away: the gifts wait);
// - the Moonfall Wish: one free wish a day; a wish not taken on its day is gone (nothing is banked). The
//   prize is drawn by the wheel's weights; gems go to the balance, resets and refills to the inventory.
// The record of an account's rewards is kept with its account (demo_accounts.hpp); the states the program
// reads are made from it and the time of the request.
//
// Threading: plain functions over the record given; the caller holds whatever lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::demo {

inline constexpr unsigned kFirstWeekDays = 7;
inline constexpr std::uint32_t kWishWeightTotal = 10'000;

struct RewardRecord {
  unsigned claimed_days = 0;
  std::int64_t last_claim_day = -1;  // the UTC day (days since 1970-01-01) of the latest claim; -1: none
  std::int64_t last_spin_day = -1;   // likewise of the latest wish
  std::string last_spin;             // the latest wish's receipt as JSON text; empty: none
  std::uint64_t resets = 0;
  std::uint64_t usage_refills = 0;
};

using Clock = std::chrono::system_clock;

// The UTC day of `when`, in days since 1970-01-01.
std::int64_t utc_day(Clock::time_point when);
// `when` as RFC 3339 text in UTC to the second, "2026-03-01T09:30:05Z".
std::string utc_text(Clock::time_point when);

// The first week's state (the daily-rewards reply) and the wish state (the wish reply) at `now`.
json::Value first_week_state(const RewardRecord& record, std::uint64_t gems, Clock::time_point now);
json::Value wish_state(const RewardRecord& record, std::uint64_t gems, Clock::time_point now);

// Claims gift `day` at `now` and gives the gems it adds to the balance, or the refusal a backend sends
// (a detail text for its 409 reply) when that gift is not the one available now.
Result<std::uint64_t> claim_first_week_day(RewardRecord& record, std::int64_t day, Clock::time_point now);

struct WishOutcome {
  json::Value receipt;
  std::uint64_t gems = 0;  // what the prize adds to the balance
};
// Takes today's free wish at `now`: the prize is the one `draw` (0 to 9,999) falls on by the wheel's
// weights. The refusal text when today's wish is taken.
Result<WishOutcome> make_wish(RewardRecord& record, Clock::time_point now, std::uint32_t draw,
                              std::string receipt_id);

// The record's JSON form in the accounts file, and back (missing members read as their defaults).
json::Value reward_record_json(const RewardRecord& record);
RewardRecord reward_record_from_json(const json::Value& value);

}  // namespace nuvel::demo
