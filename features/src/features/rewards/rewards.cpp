/*
 * Loads the wish and daily reward states, claims a day or spins, and refuses replies that
 * contradict themselves. Every exchange goes through send_call, which reads the stored session
 * anew, sends one request and turns the reply into a record or a message; the check functions then
 * test the record before the caller sees it. Loading runs its two requests side by side, while a
 * claim or a spin first looks for cancellation and then runs as committed work. The one piece of
 * state shared between calls is the atomic counter that feeds the spin ids.
 */
#include "features/rewards/rewards.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "asio/coroutine_frames.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/identity/backend_url.hpp"
#include "features/identity/stored_session.hpp"
#include "support/committed_work.hpp"
#include "support/digest.hpp"
#include "support/rfc3339.hpp"

namespace nuvel::rewards {
namespace {

namespace asio = boost::asio;

// The clock in nanoseconds needs more than 64 bits.
__extension__ typedef unsigned __int128 Nanoseconds128;

// One of the four backend calls: its path, method, label and body.
struct RewardsCall {
  // The path and the label are views, so they must point at text that outlives the coroutine; the
  // callers here pass literals and named constants.
  std::string_view path;
  bool post = false;
  std::string_view label;
  std::string body;
};

// Each spin's id takes the next value; nothing else uses this counter.
std::atomic<std::uint64_t> spin_counter{1};

// Wish prizes and daily items share this list, so a new kind has to be added here before either
// reply can carry it.
bool is_reward_kind(std::string_view kind) {
  return kind == "gems" || kind == "reset" || kind == "usage_refill";
}

bool is_rarity(std::string_view rarity) {
  return rarity == "common" || rarity == "rare" || rarity == "epic" || rarity == "legendary";
}

// Writes the lowest byte first: 0x0102 in 2 bytes becomes 02 01. `bytes` may be 16 at most,
// because shifting a 128-bit value by 128 or more is undefined.
void append_le(std::string& out, Nanoseconds128 value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The reply of one call as its record, or the message for its status, looked at in this order: 426 (the
// program is too old for the backend), 401 (the session has expired), 2xx (the record, or why it could not
// be read), and any other status with the backend's own error text. A status failure passes the
// verification mark; a send failure and the session's do not.
template <class Record>
asio::awaitable<Result<Record>> send_call(RewardsCall call, Result<Record> (*read)(std::string_view)) {
  // This copy is kept across the await without the session lock. At the end it tells
  // mark_verification_required which session the refusal was about.
  NUVEL_CO_TRY(session, identity::current_session());
  NUVEL_CO_TRY(client, identity::http_client());
  NUVEL_CO_TRY(url, identity::api_url(session.backend_base_url, call.path));
  const std::string label(call.label);
  http::Request request = identity::session_request(call.post ? "POST" : "GET", std::move(url), session);
  if (call.post) identity::attach_json(request, std::move(call.body));
  auto reply = identity::received(co_await client->send(std::move(request)));
  if (!reply) {
    // Once the reply's head has arrived the failure is one of reading. Before that the method
    // picks the wording: a failed POST for "daily rewards" starts with "Could not update daily
    // rewards: ", a failed GET with "Could not load daily rewards: ".
    if (reply.error().head_received) co_return fail("Could not read " + label + ": " + reply.error().message);
    co_return fail((call.post ? "Could not update " : "Could not load ") + label + ": " +
                   reply.error().message);
  }
  const int status = reply->response.status;
  std::string message;
  if (status == 426) {
    message = kUpdateNuvel;
  } else if (status == 401) {
    message = identity::kSessionExpired;
  } else if (http::is_success_status(status)) {
    Result<Record> record = read(reply->response.body);
    if (record) co_return std::move(*record);
    message = "Could not read " + label + ": " + record.error().message;
  } else {
    message = identity::backend_error(*reply);
  }
  // The mark compares the whole text, so the expiry message and the "Could not read" messages pass
  // through unchanged and leave the stored session alone.
  co_return fail(identity::mark_verification_required(session, std::move(message)));
}

asio::awaitable<Result<records::WishState>> load_wish_state() {
  // Named first: g++ 12 miscompiles a braced list holding string literals inside a co_await expression.
  RewardsCall call{kWishStatePath, false, "Moonfall Wish", {}};
  NUVEL_CO_TRY(state, co_await send_call<records::WishState>(std::move(call), &records::read_wish_state));
  if (Result<void> checked = check_wish_state(state); !checked) co_return checked.error();
  co_return state;
}

asio::awaitable<Result<records::FirstWeekState>> load_daily_state() {
  RewardsCall call{kDailyStatePath, false, "daily rewards", {}};
  NUVEL_CO_TRY(state,
               co_await send_call<records::FirstWeekState>(std::move(call), &records::read_first_week_state));
  if (Result<void> checked = check_daily_state(state); !checked) co_return checked.error();
  co_return state;
}

// Default-constructible holders, as the parallel group stores its results.
struct WishOutcome {
  // Starts as a failure, so an outcome that was never filled in cannot pass for a loaded state.
  Result<records::WishState> value = fail(std::string());
};
struct DailyOutcome {
  Result<records::FirstWeekState> value = fail(std::string());
};

// Assigned rather than braced: g++ 12 mishandles a co_await inside an aggregate's braces.
asio::awaitable<WishOutcome> wish_outcome() {
  WishOutcome outcome;
  outcome.value = co_await load_wish_state();
  co_return outcome;
}
asio::awaitable<DailyOutcome> daily_outcome() {
  DailyOutcome outcome;
  outcome.value = co_await load_daily_state();
  co_return outcome;
}

asio::awaitable<Result<records::FirstWeekState>> send_claim(std::uint8_t day) {
  const records::DailyRewardClaimRequest body{day};
  RewardsCall call{kClaimPath, true, "daily rewards", body.to_body()};
  NUVEL_CO_TRY(state,
               co_await send_call<records::FirstWeekState>(std::move(call), &records::read_first_week_state));
  // The reply to a claim is the whole first-week state, so it must meet the same rules as a loaded
  // one.
  if (Result<void> checked = check_daily_state(state); !checked) co_return checked.error();
  co_return state;
}

asio::awaitable<Result<records::WishState>> send_spin(std::string request_id) {
  const records::WishSpinRequest body{std::move(request_id), 0};
  RewardsCall call{kSpinPath, true, "Moonfall Wish", body.to_body()};
  NUVEL_CO_TRY(reply, co_await send_call<records::WishSpinResponse>(std::move(call),
                                                                    &records::read_wish_spin_response));
  // The state is checked first because the receipt is then matched against its prize list.
  if (Result<void> checked = check_wish_state(reply.state); !checked) co_return checked.error();
  if (Result<void> checked = check_wish_result(reply.state, reply.spin); !checked) co_return checked.error();
  // Moved only after the receipt has passed its check. It replaces any last spin the reply's state
  // carried, so the caller gets this spin as the latest one.
  reply.state.last_spin = std::move(reply.spin);
  co_return std::move(reply.state);
}

}  // namespace

asio::awaitable<LoadedRewards> load_rewards_state() {
  const auto executor = co_await asio::this_coro::executor;
  // A deferred co_spawn starts nothing by itself; the group launches both. Waiting for all means
  // that an error result on one side does not stop the other, and both come back for the caller to
  // judge.
  auto [order, wish_failure, wish, daily_failure, daily] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wish_outcome(), asio::deferred),
          asio::co_spawn(executor, daily_outcome(), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // Error results travel inside the outcomes; these two pointers carry exceptions that escaped a
  // coroutine. If both are set, the wish's exception is the one that surfaces.
  if (wish_failure) std::rethrow_exception(wish_failure);
  if (daily_failure) std::rethrow_exception(daily_failure);
  co_return LoadedRewards{std::move(wish.value), std::move(daily.value)};
}

asio::awaitable<Result<RewardsState>> refresh_rewards() {
  LoadedRewards loaded = co_await load_rewards_state();
  // Both halves are needed here. If both failed, the wish error is reported and the daily one is
  // dropped.
  if (!loaded.wish) co_return loaded.wish.error();
  if (!loaded.daily) co_return loaded.daily.error();
  co_return RewardsState{std::move(*loaded.wish), std::move(*loaded.daily)};
}

asio::awaitable<Result<records::FirstWeekState>> claim_daily_reward(std::uint8_t day) {
  // Days count from 1, so 0 is refused along with numbers past the last day, before anything is
  // sent.
  if (day == 0 || day > kFirstWeekDays) co_return fail(std::string(kChooseDay));
  // Once the claim may have reached the backend, its reply is read whatever happens to the command; a
  // command cancelled before that claims nothing.
  const bool cancelled = co_await util::was_cancelled();
  if (cancelled) co_return fail(std::string(kCancelledBeforeSent));
  Result<records::FirstWeekState> claimed = co_await util::run_committed(send_claim(day));
  co_return claimed;
}

asio::awaitable<Result<records::WishState>> spin_wish() {
  const bool cancelled = co_await util::was_cancelled();
  if (cancelled) co_return fail(std::string(kCancelledBeforeSent));
  // The id is made after the cancel check and once for each call, so calling again after a failure
  // sends a different id.
  Result<records::WishState> spun = co_await util::run_committed(send_spin(new_spin_request_id()));
  co_return spun;
}

std::string new_spin_request_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is taken as 0; the process id and the
  // counter still go into the id.
  const Nanoseconds128 clock = nanoseconds > 0 ? static_cast<Nanoseconds128>(nanoseconds) : 0;
  // fetch_add returns the value before the addition, so the first spin uses 1 and two threads do
  // not get the same number.
  const std::uint64_t counter = spin_counter.fetch_add(1);
  std::string input;
  // The fields have fixed widths, 16 + 4 + 8 = 28 bytes, so different inputs cannot run together
  // into the same byte string.
  append_le(input, clock, 16);
  append_le(input, static_cast<std::uint32_t>(::getpid()), 4);
  append_le(input, counter, 8);
  std::array<std::uint8_t, 32> digest = util::sha256(input);
  // Puts the UUID version 4 in the high half of this byte: 0xAB becomes 0x4B, so the third group
  // starts with "4".
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
  // Sets the top two bits to the UUID variant 10: 0xFF becomes 0xBF, so the fourth group starts
  // with 8, 9, a or b.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in all.
    // The second half of the digest is not used.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

Result<void> check_wish_state(const records::WishState& state) {
  const Error invalid = fail(std::string(kInvalidWishRewards));
  if (state.reward_version != kRewardVersion || state.weight_total != kWeightTotal) return invalid;
  if (state.rewards.empty() || state.rewards.size() > kMaxPrizes) return invalid;
  std::uint64_t weights = 0;
  for (const records::WishReward& prize : state.rewards) weights += prize.weight;
  // The weights must add up to the total exactly; a list that is off by 1 either way is refused.
  if (state.max_banked_claims != 1 || weights != kWeightTotal) return invalid;
  if (state.available_claims > 1 || state.usage.usage_percent > 100) return invalid;
  if (!util::is_rfc3339_date_time(state.next_free_at) ||
      !util::is_rfc3339_date_time(state.usage.period_ends_at))
    return invalid;
  if (state.inventory.empty() || !state.inventory.contains("reset") ||
      !state.inventory.contains("usage_refill"))
    return invalid;
  // Holds views into the prize list, which stays unchanged while the set exists.
  std::set<std::string_view> ids;
  for (const records::WishReward& prize : state.rewards) {
    // insert reports false for an id it already holds, so a repeated id makes the state invalid.
    // With unique ids a receipt can match one prize at most.
    if (prize.id.empty() || !ids.insert(prize.id).second || prize.amount == 0 || prize.weight < 1 ||
        prize.weight > kWeightTotal || !is_reward_kind(prize.kind) || !is_rarity(prize.rarity)) {
      return invalid;
    }
  }
  // A reported earlier spin is judged against the prize list of the same reply; a state without
  // one passes.
  if (state.last_spin) return check_wish_result(state, *state.last_spin);
  return {};
}

Result<void> check_wish_result(const records::WishState& state, const records::WishReceipt& receipt) {
  bool matched = false;
  for (const records::WishReward& prize : state.rewards) {
    // All four fields must agree with the same prize: a receipt with the right id but amount 5,
    // where that prize gives 10, does not match.
    if (prize.id == receipt.reward_id && prize.kind == receipt.kind && prize.rarity == receipt.rarity &&
        prize.amount == receipt.amount) {
      matched = true;
      break;
    }
  }
  if (matched && !receipt.id.empty() && !receipt.reward_id.empty() && receipt.amount > 0 &&
      receipt.cost == 0 && util::is_rfc3339_date_time(receipt.created_at)) {
    return {};
  }
  return fail(std::string(kInvalidWishResult));
}

Result<void> check_daily_state(const records::FirstWeekState& state) {
  const Error invalid = fail(std::string(kInvalidDailyRewards));
  if (state.days.size() != kFirstWeekDays) return invalid;
  unsigned expected = 1;
  bool all_claimed = true;
  for (const records::FirstWeekDay& day : state.days) {
    // The numbers must run from 1 without gaps: 1, 2, 4 fails at the third day, where 3 is
    // expected.
    if (day.number != expected++) return invalid;
    if (day.status != "locked" && day.status != "available" && day.status != "claimed") return invalid;
    if (day.items.size() > kMaxDayItems) return invalid;
    for (const records::RewardItem& item : day.items) {
      if (item.amount == 0 || !is_reward_kind(item.kind)) return invalid;
    }
    // One unclaimed day makes this false for the rest of the loop.
    all_claimed = all_claimed && day.status == "claimed";
  }
  std::vector<std::uint8_t> expected_available;
  if (state.available_day) expected_available.push_back(*state.available_day);
  // Compares whole lists, so more than one available day cannot pass. With available_day 2, only
  // day 2 may be "available": days 2 and 3 give {2, 3} against {2} and fail. Without
  // available_day, no day may have that status.
  if (available_day_numbers(state.days) != expected_available) return invalid;
  // Wrong in either direction is refused: complete with a day left over, or all days claimed but
  // not complete.
  if (state.complete != all_claimed) return invalid;
  if (state.next_claim_at && !util::is_rfc3339_date_time(*state.next_claim_at)) return invalid;
  return {};
}

// Keeps the order of the days, which check_daily_state has already tested to be ascending when it
// compares the result.
std::vector<std::uint8_t> available_day_numbers(const std::vector<records::FirstWeekDay>& days) {
  std::vector<std::uint8_t> numbers;
  for (const records::FirstWeekDay& day : days) {
    if (day.status == "available") numbers.push_back(day.number);
  }
  return numbers;
}

}  // namespace nuvel::rewards
