// The reward records: the first-week daily reward (state of "/api/token/first-week/" and of its claim) and
// the Moonfall Wish prize wheel (state of "/api/token/wishes/" and the spin reply), the spin and claim
// request bodies, and the JSON-value forms of the two states for the rewards model. Only JSON types and
// widths are checked here; the rewards flow checks bounds, dates and the prize list. Times stay text.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// One prize of a first-week day. `kind` stays free text, so a word the desktop does not know is
// read and passed on without an error.
struct RewardItem {
  std::string kind;
  std::uint32_t amount = 0;

  // The defaulted comparison of FirstWeekDay, and through it that of FirstWeekState, compares the
  // items with this operator; without it both would be deleted.
  friend bool operator==(const RewardItem&, const RewardItem&) = default;
};

// One day of the first-week reward. `number` is bounded only by its 8 bits, and neither its range
// nor its uniqueness within `days` is checked here.
struct FirstWeekDay {
  std::uint8_t number = 0;
  std::vector<RewardItem> items;
  std::string status;

  friend bool operator==(const FirstWeekDay&, const FirstWeekDay&) = default;
};

struct FirstWeekState {
  bool complete = false;
  // Empty when the reply names no day. It is independent of `complete` and `next_claim_at`: the
  // reader does not check that the three agree.
  std::optional<std::uint8_t> available_day;
  std::optional<std::string> next_claim_at;
  std::vector<FirstWeekDay> days;
  // 64 bits wide, unlike the 32-bit amounts of single prizes, so adding an amount to it should be
  // done in 64 bits.
  std::uint64_t gems = 0;

  // {complete, availableDay, nextClaimAt, days, gems}, nothing written as null.
  json::Value to_json_value() const;

  friend bool operator==(const FirstWeekState&, const FirstWeekState&) = default;
};

// One prize on the wheel. Nothing here compares `weight` with WishState::weight_total; both are
// kept as the reply gives them, so code that relies on the sum has to check it first.
struct WishReward {
  std::string id;
  std::string kind;
  std::uint32_t amount = 0;
  std::string rarity;
  std::uint32_t weight = 0;

  friend bool operator==(const WishReward&, const WishReward&) = default;
};

// The result of one spin.
struct WishReceipt {
  std::string id;
  // Refers to a WishReward by its id, but the reader does not look it up, so the id may be missing
  // from the `rewards` list. The receipt carries its own kind, amount and rarity and can be shown
  // without that lookup.
  std::string reward_id;
  std::string kind;
  std::uint32_t amount = 0;
  std::string rarity;
  std::uint32_t cost = 0;
  std::string created_at;

  friend bool operator==(const WishReceipt&, const WishReceipt&) = default;
};

// `usage_percent` is limited by its width, not to 100: 120 is read without an error, while 300
// does not fit in 8 bits and makes the read fail.
struct WishUsage {
  std::uint8_t usage_percent = 0;
  bool exhausted = false;
  std::string period_ends_at;
  bool can_restore = false;

  friend bool operator==(const WishUsage&, const WishUsage&) = default;
};

// The whole state of the wheel, which arrives either as a reply of its own or inside
// WishSpinResponse. `available_claims` and `max_banked_claims` are read separately, and the first
// is not capped by the second.
struct WishState {
  std::uint8_t reward_version = 0;
  std::uint32_t weight_total = 0;
  std::vector<WishReward> rewards;
  std::uint8_t available_claims = 0;
  std::uint8_t max_banked_claims = 0;
  std::string next_free_at;
  std::uint64_t gems = 0;
  // Counts by item key; the order of the keys carries no meaning.
  std::map<std::string, std::uint32_t> inventory;
  WishUsage usage;
  // Empty when the reply has no last spin; to_json_value then writes `lastSpin` as null.
  std::optional<WishReceipt> last_spin;

  // camelCase keys (rewardVersion, weightTotal, ..., lastSpin), nothing written as null.
  json::Value to_json_value() const;

  friend bool operator==(const WishState&, const WishState&) = default;
};

// Reply of "/api/token/wishes/spin/".
struct WishSpinResponse {
  // A full state, not a change to the previous one, so it can replace the state held before the
  // spin.
  WishState state;
  // Required, unlike `state.last_spin`. The reader does not check that the two receipts match.
  WishReceipt spin;

  friend bool operator==(const WishSpinResponse&, const WishSpinResponse&) = default;
};

// Body of "/api/token/wishes/spin/".
struct WishSpinRequest {
  // The caller fills this in before to_body; it is neither generated nor checked here.
  std::string request_id;
  // At 8 bits it can name a cost of at most 255, while the `cost` of a receipt has 32 bits. Check
  // the range before copying a larger type into it, or the value wraps: 260 would become 4.
  std::uint8_t expected_cost = 0;

  std::string to_body() const;
};

// Body of "/api/token/first-week/claim/".
struct DailyRewardClaimRequest {
  // Starts at 0, so set it before to_body; the value is written without a range check.
  std::uint8_t day = 0;

  std::string to_body() const;
};

// The state and the claim reply have the same shape, so one reader serves both. All three readers
// report malformed text or a wrong type through the Result.
Result<FirstWeekState> read_first_week_state(std::string_view body);
Result<WishState> read_wish_state(std::string_view body);
Result<WishSpinResponse> read_wish_spin_response(std::string_view body);

}  // namespace nuvel::records

namespace nuvel::json {

// Ties each JSON key to a member. The language requires such a specialization to be declared
// before the first use that would instantiate the general template, so the tables stay here in the
// header, where code that includes the records also sees them.
template <>
struct RecordDef<records::RewardItem> {
  using R = records::RewardItem;
  static constexpr std::string_view name = "RewardItem";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("kind", &R::kind), required("amount", &R::amount));
};

// `items` is a vector of records, so its elements are read by the RewardItem table above.
template <>
struct RecordDef<records::FirstWeekDay> {
  using R = records::FirstWeekDay;
  static constexpr std::string_view name = "FirstWeekDay";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("number", &R::number), required("items", &R::items),
                                                 required("status", &R::status));
};

// These are the keys of the reply. FirstWeekState::to_json_value spells its own in camelCase, so a
// new member has to be added in both places. The two optional entries pair with the std::optional
// members.
template <>
struct RecordDef<records::FirstWeekState> {
  using R = records::FirstWeekState;
  static constexpr std::string_view name = "FirstWeekState";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("complete", &R::complete), optional("available_day", &R::available_day),
      optional("next_claim_at", &R::next_claim_at), required("days", &R::days), required("gems", &R::gems));
};

template <>
struct RecordDef<records::WishReward> {
  using R = records::WishReward;
  static constexpr std::string_view name = "WishReward";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("kind", &R::kind), required("amount", &R::amount),
                      required("rarity", &R::rarity), required("weight", &R::weight));
};

// Serves both `last_spin` in the state and `spin` in the spin reply, so a change to a key here
// affects both.
template <>
struct RecordDef<records::WishReceipt> {
  using R = records::WishReceipt;
  static constexpr std::string_view name = "WishReceipt";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("id", &R::id), required("reward_id", &R::reward_id),
                                                 required("kind", &R::kind), required("amount", &R::amount),
                                                 required("rarity", &R::rarity), required("cost", &R::cost),
                                                 required("created_at", &R::created_at));
};

template <>
struct RecordDef<records::WishUsage> {
  using R = records::WishUsage;
  static constexpr std::string_view name = "WishUsage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("usage_percent", &R::usage_percent), required("exhausted", &R::exhausted),
      required("period_ends_at", &R::period_ends_at), required("can_restore", &R::can_restore));
};

// `rewards`, `usage` and `last_spin` are read through the tables above. Only `last_spin` may be
// absent; a reply lacking another key fails as a whole instead of giving a partly filled state.
template <>
struct RecordDef<records::WishState> {
  using R = records::WishState;
  static constexpr std::string_view name = "WishState";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("reward_version", &R::reward_version), required("weight_total", &R::weight_total),
      required("rewards", &R::rewards), required("available_claims", &R::available_claims),
      required("max_banked_claims", &R::max_banked_claims), required("next_free_at", &R::next_free_at),
      required("gems", &R::gems), required("inventory", &R::inventory), required("usage", &R::usage),
      optional("last_spin", &R::last_spin));
};

template <>
struct RecordDef<records::WishSpinResponse> {
  using R = records::WishSpinResponse;
  static constexpr std::string_view name = "WishSpinResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("state", &R::state), required("spin", &R::spin));
};

// Used for writing by WishSpinRequest::to_body, so these strings are the keys the server receives;
// renaming one changes the request.
template <>
struct RecordDef<records::WishSpinRequest> {
  using R = records::WishSpinRequest;
  static constexpr std::string_view name = "WishSpinRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("request_id", &R::request_id), required("expected_cost", &R::expected_cost));
};

// Also a writing table: a `day` of 3 gives the body {"day":3}. The single entry is still wrapped
// in a tuple, as in the other tables.
template <>
struct RecordDef<records::DailyRewardClaimRequest> {
  using R = records::DailyRewardClaimRequest;
  static constexpr std::string_view name = "DailyRewardClaimRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("day", &R::day));
};

}  // namespace nuvel::json
