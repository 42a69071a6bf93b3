// The account's rewards, kept by the backend: the first week's daily reward (seven days, one offered at a
// time) and the Moonfall Wish (a weighted wheel of up to twelve prizes, one free spin at a time). Every
// reply passes its consistency check before anything of it is shown; a reply that breaks a rule is refused
// whole. Nothing is stored locally.
//
// Threading: the operations run on any executor (the desktop's shared runtime) and may be abandoned at a
// wait point before their request leaves; a claim or a spin that has been sent runs to its end, so that its
// outcome is always known. The checks are pure. The spin counter is the only shared value (atomic).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_records/reward_records.hpp"
#include "support/result.hpp"

namespace nuvel::rewards {

inline constexpr std::string_view kWishStatePath = "/api/token/wishes/";
inline constexpr std::string_view kDailyStatePath = "/api/token/first-week/";
inline constexpr std::string_view kClaimPath = "/api/token/first-week/claim/";
inline constexpr std::string_view kSpinPath = "/api/token/wishes/spin/";

inline constexpr std::string_view kChooseDay = "Choose an available daily reward.";
inline constexpr std::string_view kUpdateNuvel = "Update Nuvel before using rewards.";
inline constexpr std::string_view kInvalidWishRewards = "Nuvel returned invalid Moonfall Wish rewards.";
inline constexpr std::string_view kInvalidWishResult = "Nuvel returned an invalid Moonfall Wish result.";
inline constexpr std::string_view kCancelledBeforeSent = "The request was cancelled before it was sent.";
inline constexpr std::string_view kInvalidDailyRewards = "Nuvel returned invalid daily rewards.";

inline constexpr std::uint8_t kRewardVersion = 3;
inline constexpr std::uint32_t kWeightTotal = 10'000;
inline constexpr std::size_t kMaxPrizes = 12;
inline constexpr std::size_t kFirstWeekDays = 7;
inline constexpr std::size_t kMaxDayItems = 3;

using RewardsState = std::pair<records::WishState, records::FirstWeekState>;

// The two outcomes of a refresh, one per request.
struct LoadedRewards {
  Result<records::WishState> wish;
  Result<records::FirstWeekState> daily;
};

// Both states, or the wish request's message when it failed, else the daily request's.
boost::asio::awaitable<Result<RewardsState>> refresh_rewards();
// The two requests in parallel; a failure of one does not stop the other.
boost::asio::awaitable<LoadedRewards> load_rewards_state();
// Day 1 to 7; the state after the claim. "Choose an available daily reward." before anything for another.
boost::asio::awaitable<Result<records::FirstWeekState>> claim_daily_reward(std::uint8_t day);
// One spin; the state after it, whose last spin is this spin's receipt.
boost::asio::awaitable<Result<records::WishState>> spin_wish();

// 36 characters: a version-4 UUID made from the clock, the process id and a process-wide counter.
std::string new_spin_request_id();

// Errors: "Nuvel returned invalid Moonfall Wish rewards.", "Nuvel returned an invalid Moonfall Wish result.".
Result<void> check_wish_state(const records::WishState& state);
// Error: "Nuvel returned an invalid Moonfall Wish result.".
Result<void> check_wish_result(const records::WishState& state, const records::WishReceipt& receipt);
// Error: "Nuvel returned invalid daily rewards.".
Result<void> check_daily_state(const records::FirstWeekState& state);
// The numbers of the days whose status is "available", in order.
std::vector<std::uint8_t> available_day_numbers(const std::vector<records::FirstWeekDay>& days);

}  // namespace nuvel::rewards
