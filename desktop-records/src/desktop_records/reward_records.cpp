/*
 * Reads the reward replies into records and turns the two states back into JSON values for the
 * model. Replies pass through json::read and the header's tables; to_json_value goes the other way
 * by hand, with one value_of overload for each nested record. Request bodies are written straight
 * from their tables, so they keep the snake_case keys.
 */
#include "desktop_records/reward_records.hpp"

namespace nuvel::records {

namespace {

// The reply keys are snake_case and the value keys camelCase, so the value forms are built here rather
// than from the reading tables.

template <class T>
json::Value or_null(const std::optional<T>& value) {
  // A default-built json::Value is null, so the caller still sets the key when there is nothing to
  // show.
  return value ? json::Value(*value) : json::Value();
}

json::Value value_of(const RewardItem& item) {
  json::Value out = json::Object{};
  out.set("kind", item.kind);
  out.set("amount", item.amount);
  return out;
}

// The overload for RewardItem has to be declared above this one, as a plain function sees only the
// overloads declared before it.
json::Value value_of(const FirstWeekDay& day) {
  json::Array items;
  for (const auto& item : day.items) items.push_back(value_of(item));
  json::Value out = json::Object{};
  out.set("number", day.number);
  out.set("items", std::move(items));
  out.set("status", day.status);
  return out;
}

json::Value value_of(const WishReward& reward) {
  json::Value out = json::Object{};
  out.set("id", reward.id);
  out.set("kind", reward.kind);
  out.set("amount", reward.amount);
  out.set("rarity", reward.rarity);
  out.set("weight", reward.weight);
  return out;
}

json::Value value_of(const WishReceipt& receipt) {
  json::Value out = json::Object{};
  out.set("id", receipt.id);
  out.set("rewardId", receipt.reward_id);
  out.set("kind", receipt.kind);
  out.set("amount", receipt.amount);
  out.set("rarity", receipt.rarity);
  out.set("cost", receipt.cost);
  out.set("createdAt", receipt.created_at);
  return out;
}

json::Value value_of(const WishUsage& usage) {
  json::Value out = json::Object{};
  out.set("usagePercent", usage.usage_percent);
  out.set("exhausted", usage.exhausted);
  out.set("periodEndsAt", usage.period_ends_at);
  out.set("canRestore", usage.can_restore);
  return out;
}

}  // namespace

// The result has the same five keys whatever the state; an empty `days` gives an empty array, not
// null.
json::Value FirstWeekState::to_json_value() const {
  json::Array day_values;
  for (const auto& day : days) day_values.push_back(value_of(day));
  json::Value out = json::Object{};
  out.set("complete", complete);
  out.set("availableDay", or_null(available_day));
  out.set("nextClaimAt", or_null(next_claim_at));
  out.set("days", std::move(day_values));
  out.set("gems", gems);
  return out;
}

json::Value WishState::to_json_value() const {
  json::Array reward_values;
  for (const auto& reward : rewards) reward_values.push_back(value_of(reward));
  json::Object counts;
  // Inventory keys are data, not field names, so they keep their spelling while the keys around
  // them change to camelCase. They come from a std::map and are therefore unique, so emplace drops
  // none.
  for (const auto& [key, count] : inventory) counts.emplace(key, count);
  json::Value out = json::Object{};
  out.set("rewardVersion", reward_version);
  out.set("weightTotal", weight_total);
  out.set("rewards", std::move(reward_values));
  out.set("availableClaims", available_claims);
  out.set("maxBankedClaims", max_banked_claims);
  out.set("nextFreeAt", next_free_at);
  out.set("gems", gems);
  out.set("inventory", std::move(counts));
  out.set("usage", value_of(usage));
  // or_null does not serve here: it builds a json::Value directly from the held value, while a
  // receipt first has to go through value_of to become an object.
  out.set("lastSpin", last_spin ? value_of(*last_spin) : json::Value());
  return out;
}

// The keys come from the record's table, so a `request_id` of "r1" and an `expected_cost` of 10
// give {"request_id":"r1","expected_cost":10}.
std::string WishSpinRequest::to_body() const { return json::write_compact(*this); }

std::string DailyRewardClaimRequest::to_body() const { return json::write_compact(*this); }

Result<FirstWeekState> read_first_week_state(std::string_view body) {
  return json::read<FirstWeekState>(body);
}

Result<WishState> read_wish_state(std::string_view body) { return json::read<WishState>(body); }

Result<WishSpinResponse> read_wish_spin_response(std::string_view body) {
  return json::read<WishSpinResponse>(body);
}

}  // namespace nuvel::records
