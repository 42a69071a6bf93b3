// The rewards against the test backend on 127.0.0.1: the checks of the wish and daily-reward states, the
// status order of every call (426, 401, 2xx, other), the spin's request and receipt, the claim's day rule,
// and the refresh that loads both states at once.
#include "features/rewards/rewards.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "features/identity/stored_session.hpp"
#include "testing/shop_routes.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::rewards {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The argument is JSON text, not a name: the default "null" gives a state without a last spin, and
// a receipt's text can be passed instead. The result is unpacked unchecked, so a fixture that no
// longer parses breaks the test that asked for it.
records::WishState wish(std::string_view last_spin = "null") {
  return records::read_wish_state(testing::valid_wish_state(last_spin)).value();
}
records::WishReceipt receipt() {
  return json::read<records::WishReceipt>(testing::valid_wish_receipt()).value();
}
// The argument is the day that can be claimed, and 0 stands for a finished week. In that form the
// state has no available day and is marked complete, as the two cases below that spoil it show.
records::FirstWeekState daily(unsigned available = 3) {
  return records::read_first_week_state(testing::valid_daily_state(available)).value();
}

// Turns a pass into an empty string, so one expected-message column covers passes and refusals. A
// refusal with an empty message would look like a pass here.
std::string message_of(const Result<void>& checked) {
  return checked ? std::string() : checked.error().message;
}

// Each case starts from a state that passes and breaks one rule. Prize and state faults share one
// message and a bad last spin has its own, so the table also fixes which of the two is reported.
TEST(RewardsChecksTest, WishStateRules) {
  const std::string rewards(kInvalidWishRewards);
  const std::string result(kInvalidWishResult);
  struct Case {
    const char* name;
    std::function<void(records::WishState&)> change;
    std::string message;
  };
  // Gives every prize but the last a weight of 1, so the sum is count - 1 + last_weight. Twelve
  // prizes with 9989 make 11 + 9989 = 10000, thirteen with 9988 make 12 + 9988 = 10000, so there
  // the count alone is wrong. Three with 9997 make 9999, so there the sum alone is wrong. The ids
  // p0, p1 and so on differ, which keeps the duplicate rule out of it.
  auto prizes = [](std::size_t count, std::uint32_t last_weight) {
    std::vector<records::WishReward> list;
    for (std::size_t i = 0; i < count; ++i)
      list.push_back({"p" + std::to_string(i), "gems", 10, "common", i + 1 == count ? last_weight : 1});
    return list;
  };
  // The inventory cases mark the limits of that rule: usage_refill has to be there, while unknown
  // keys are let through. Times need an offset, so a plain date and time is refused just like a
  // word. Rarity is compared with its letter case, which is why "Common" fails.
  const std::vector<Case> cases = {
      {"valid", [](records::WishState&) {}, ""},
      {"twelve prizes adding up", [&](records::WishState& s) { s.rewards = prizes(12, 10000 - 11); }, ""},
      {"thirteen prizes", [&](records::WishState& s) { s.rewards = prizes(13, 10000 - 12); }, rewards},
      {"weights adding up to 9999", [&](records::WishState& s) { s.rewards = prizes(3, 9997); }, rewards},
      {"no prizes", [](records::WishState& s) { s.rewards.clear(); }, rewards},
      {"version 2", [](records::WishState& s) { s.reward_version = 2; }, rewards},
      {"weight total", [](records::WishState& s) { s.weight_total = 9999; }, rewards},
      {"banked claims", [](records::WishState& s) { s.max_banked_claims = 2; }, rewards},
      {"two claims", [](records::WishState& s) { s.available_claims = 2; }, rewards},
      {"usage over 100", [](records::WishState& s) { s.usage.usage_percent = 101; }, rewards},
      {"next free without offset", [](records::WishState& s) { s.next_free_at = "2026-12-15T10:00:00"; },
       rewards},
      {"period end unreadable", [](records::WishState& s) { s.usage.period_ends_at = "soon"; }, rewards},
      {"inventory without usage_refill", [](records::WishState& s) { s.inventory.erase("usage_refill"); },
       rewards},
      {"inventory with more keys", [](records::WishState& s) { s.inventory["other"] = 4; }, ""},
      {"duplicate prize id", [](records::WishState& s) { s.rewards[1].id = "g50"; }, rewards},
      {"capital rarity", [](records::WishState& s) { s.rewards[0].rarity = "Common"; }, rewards},
      {"unknown kind", [](records::WishState& s) { s.rewards[0].kind = "coins"; }, rewards},
      {"prize amount 0", [](records::WishState& s) { s.rewards[0].amount = 0; }, rewards},
      {"last spin of an unknown prize",
       [](records::WishState& s) {
         // The whole receipt goes in first and then its prize id alone is spoiled. The next case
         // shows that the unspoiled receipt passes, so the refusal comes from the id.
         s.last_spin = receipt();
         s.last_spin->reward_id = "nope";
       },
       result},
      {"last spin that matches", [](records::WishState& s) { s.last_spin = receipt(); }, ""},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps one change from leaking into the next.
    records::WishState state = wish();
    c.change(state);
    EXPECT_EQ(message_of(check_wish_state(state)), c.message) << c.name;
  }
}

// A receipt is judged against the prize list of the state it came with: rarity, kind and amount
// have to repeat what the named prize says. Cost, id and time are judged on their own.
TEST(RewardsChecksTest, SpinReceiptRules) {
  struct Case {
    const char* name;
    std::function<void(records::WishReceipt&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"valid, a space as separator", [](records::WishReceipt&) {}, true},
      {"cost 5", [](records::WishReceipt& r) { r.cost = 5; }, false},
      {"other rarity", [](records::WishReceipt& r) { r.rarity = "rare"; }, false},
      {"other kind", [](records::WishReceipt& r) { r.kind = "reset"; }, false},
      {"other amount", [](records::WishReceipt& r) { r.amount = 60; }, false},
      {"empty id", [](records::WishReceipt& r) { r.id.clear(); }, false},
      {"time without offset", [](records::WishReceipt& r) { r.created_at = "2026-12-14T10:00:00"; }, false},
  };
  for (const Case& c : cases) {
    records::WishReceipt spin = receipt();
    c.change(spin);
    // Every refusal here carries the same message, so the case name in the output is what tells a
    // maintainer which rule gave way.
    EXPECT_EQ(message_of(check_wish_result(wish(), spin)), c.passes ? "" : std::string(kInvalidWishResult))
        << c.name;
  }
}

// The state says the same thing in several places: the status of each day, available_day and
// complete. Most cases change one of them and leave the others, which has to be refused as a
// contradiction.
TEST(RewardsChecksTest, DailyStateRules) {
  const std::string invalid(kInvalidDailyRewards);
  struct Case {
    const char* name;
    unsigned available;
    std::function<void(records::FirstWeekState&)> change;
    std::string message;
  };
  // The second column picks the starting state. The cases with 0 start from a finished week and
  // show that complete must be true and available_day empty there; those with 3 start from a week
  // in progress, where the opposite holds.
  const std::vector<Case> cases = {
      {"day 3 available", 3, [](records::FirstWeekState&) {}, ""},
      {"all claimed and complete", 0, [](records::FirstWeekState&) {}, ""},
      {"all claimed but not complete", 0, [](records::FirstWeekState& s) { s.complete = false; }, invalid},
      {"all claimed with an available day", 0, [](records::FirstWeekState& s) { s.available_day = 7; },
       invalid},
      {"available day absent", 3, [](records::FirstWeekState& s) { s.available_day.reset(); }, invalid},
      {"available day another", 3, [](records::FirstWeekState& s) { s.available_day = 4; }, invalid},
      {"two available days", 3, [](records::FirstWeekState& s) { s.days[3].status = "available"; }, invalid},
      {"numbered 0 to 6", 3,
       [](records::FirstWeekState& s) {
         // Shifting every number down by one keeps seven days in an unbroken row, so the count and
         // the order still look right. The numbering has to start at 1 for the state to pass.
         for (records::FirstWeekDay& day : s.days) --day.number;
       },
       invalid},
      {"six days", 3, [](records::FirstWeekState& s) { s.days.pop_back(); }, invalid},
      {"four items", 3,
       [](records::FirstWeekState& s) {
         // Pads the day with well-formed items up to four, so the refusal comes from the number of
         // items and not from their content.
         s.days[0].items.resize(4, {"gems", 1});
       },
       invalid},
      {"an item of nothing", 3, [](records::FirstWeekState& s) { s.days[0].items[0].amount = 0; }, invalid},
      {"an unknown status", 3, [](records::FirstWeekState& s) { s.days[6].status = "Locked"; }, invalid},
      {"complete with days left", 3, [](records::FirstWeekState& s) { s.complete = true; }, invalid},
      {"next claim unreadable", 3, [](records::FirstWeekState& s) { s.next_claim_at = "tomorrow"; }, invalid},
  };
  for (const Case& c : cases) {
    records::FirstWeekState state = daily(c.available);
    c.change(state);
    EXPECT_EQ(message_of(check_daily_state(state)), c.message) << c.name;
  }
  // The list is built from the status of the days. With day 5 open it holds that one number,
  // although claimed and locked days surround it.
  EXPECT_EQ(available_day_numbers(daily(5).days), (std::vector<std::uint8_t>{5}));
}

// The pattern fixes the two places a random UUID does not leave to chance: the third group starts
// with 4 for the version, and the fourth with 8, 9, a or b for the variant. Letters must be
// lower-case.
TEST(RewardsChecksTest, SpinIdsAreVersionFourUuidsThatNeverRepeat) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_spin_request_id();
    // 32 hexadecimal digits and 4 hyphens make 36 characters.
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    // insert() reports false in second when the id is already in the set, so the first repeat ends
    // the test.
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

class RewardsCallsTest : public testing::SignedInFixture {
 protected:
  // Reads the raw text from disk, so the tests see what was stored and not what the session object
  // holds in memory.
  std::string stored_auth() const { return testing::read_text(*dir_ / "roaming" / "Nuvel" / "auth.json"); }
};

// Runs one list of replies through all four calls, so that they agree on which status is looked at
// first and differ only in the label of their read errors.
TEST_F(RewardsCallsTest, EveryCallTakesItsStatusesInTheOrderOfTheRules) {
  struct Call {
    const char* method;
    std::string_view path;
    std::function<Result<void>()> run;
    std::string label;
  };
  // The refresh returns two results, so each GET entry picks the half it is about. The lambdas
  // take error() without asking first, which means that each reply scripted below has to make that
  // half fail.
  const std::vector<Call> calls = {
      {"GET", kWishStatePath, [this] { return Result<void>(run(load_rewards_state()).wish.error()); },
       "Moonfall Wish"},
      {"GET", kDailyStatePath, [this] { return Result<void>(run(load_rewards_state()).daily.error()); },
       "daily rewards"},
      {"POST", kClaimPath, [this] { return Result<void>(run(claim_daily_reward(3)).error()); },
       "daily rewards"},
      {"POST", kSpinPath, [this] { return Result<void>(run(spin_wish()).error()); }, "Moonfall Wish"},
  };
  struct Status {
    unsigned status;
    std::string body;
    std::string message;  // a leading "*" asks for a prefix
  };
  for (const Call& call : calls) {
    // The order shows in the bodies. The 426 carries the code of an unverified email, yet the
    // update message wins, so the status is judged before the body. The 200 is valid JSON of the
    // wrong shape and becomes a read error with the label. The detail of a 400 is shown to the
    // user, while that of a 500 gives way to the status line.
    const std::vector<Status> statuses = {
        {426, R"({"code":"email_verification_required"})", "Update Nuvel before using rewards."},
        {401, "{}", "Session expired. Sign in again."},
        {200, "[]", "*Could not read " + call.label + ": "},
        {500, R"({"detail":"broken"})", "Nuvel returned 500 Internal Server Error."},
        {400, R"({"detail":"Nope."})", "Nope."},
    };
    for (const Status& status : statuses) {
      // The refresh sends both GETs: the other one answers with a valid state.
      if (call.path == kWishStatePath) reply("GET", kDailyStatePath, 200, testing::valid_daily_state());
      // The mirror of the line above: a failing daily request is paired with a good wish reply, so
      // the error can only come from the half under test.
      if (call.path == kDailyStatePath) reply("GET", kWishStatePath, 200, testing::valid_wish_state());
      reply(call.method, call.path, status.status, status.body);
      Result<void> outcome = call.run();
      ASSERT_FALSE(outcome) << call.path << " " << status.status;
      // What follows the label is the reader's own wording, so the test fixes the part in front of
      // it and leaves the rest open.
      if (status.message.starts_with('*')) {
        EXPECT_THAT(outcome.error().message, StartsWith(status.message.substr(1))) << call.path;
      } else {
        EXPECT_EQ(outcome.error().message, status.message) << call.path << " " << status.status;
      }
    }
    // Checked once per call, after its whole list of replies, so none of the five statuses may
    // have touched the stored email status.
    EXPECT_THAT(stored_auth(), HasSubstr(R"("email_status":"valid")")) << "426 and 401 leave the session";
  }
  // A verification refusal marks the stored session.
  reply("POST", kClaimPath, 403, R"({"code":"email_verification_required"})");
  // The same code as in the 426 body above now takes effect, because it comes with a 403. This
  // step has to stay after the loop: it changes the stored status to "unchecked", and the loop
  // expects "valid".
  auto refused = run(claim_daily_reward(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Verify your email address to continue.");
  EXPECT_THAT(stored_auth(), HasSubstr(R"("email_status":"unchecked")"));
}

TEST_F(RewardsCallsTest, ASpinSendsANewIdAndItsReceiptBecomesTheLastSpin) {
  // The two receipts differ on purpose: the state still names "older" as its last spin while the
  // answer's own receipt is "spin-2". Finding "spin-2" in the result proves that the receipt
  // replaced what the state said.
  const std::string body = R"({"state": )" + testing::valid_wish_state(testing::valid_wish_receipt("older")) +
                           R"(, "spin": )" + testing::valid_wish_receipt("spin-2") + "}";
  reply("POST", std::string(kSpinPath), 200, body);
  // One reply for each of the two spins, since two requests are needed to compare their ids.
  reply("POST", std::string(kSpinPath), 200, body);
  auto first = run(spin_wish());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->last_spin);
  EXPECT_EQ(first->last_spin->id, "spin-2");
  ASSERT_TRUE(run(spin_wish()));
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // regex_match has to cover the whole body, so a further member, another key order or a cost
  // other than 0 would fail.
  const std::regex sent(R"(\{"request_id":"[0-9a-f-]{36}","expected_cost":0\})");
  EXPECT_TRUE(std::regex_match(requests[0].body, sent)) << requests[0].body;
  EXPECT_NE(requests[0].body, requests[1].body) << "every spin has a new id";
  EXPECT_EQ(requests[0].header("authorization"), "Token tok-123");
  EXPECT_EQ(requests[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");

  // A receipt that costs something is refused, whatever the state says.
  std::string costly = body;
  // rfind takes the last match, which lies in the "spin" receipt because it follows the state in
  // the body. The replaced text is 9 characters long, so the rest stays as it was, and the older
  // receipt inside the state keeps its cost of 0.
  costly.replace(costly.rfind(R"("cost": 0)"), 9, R"("cost": 5)");
  reply("POST", std::string(kSpinPath), 200, costly);
  auto refused = run(spin_wish());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInvalidWishResult);
}

TEST_F(RewardsCallsTest, AClaimSendsItsDayAndOnlyDaysOneToSeven) {
  // 0 and 8 are the nearest values outside the range on either side.
  for (std::uint8_t day : {std::uint8_t{0}, std::uint8_t{8}}) {
    auto refused = run(claim_daily_reward(day));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kChooseDay);
  }
  // An empty request list shows that the day is checked before anything goes out, not by the
  // backend's answer.
  EXPECT_TRUE(backend_->requests().empty()) << "nothing is sent for a day outside 1 to 7";
  reply("POST", std::string(kClaimPath), 200, testing::valid_daily_state(4));
  auto claimed = run(claim_daily_reward(3));
  ASSERT_TRUE(claimed) << claimed.error().message;
  // The new state is taken from the reply: the call claimed day 3, and the reply opens day 4.
  EXPECT_EQ(claimed->available_day, 4);
  EXPECT_EQ(backend_->requests().at(0).body, R"({"day":3})");

  // Overwrites four characters at offset 13, so it depends on the exact layout of the fixture: in
  // a text that begins with {"complete": true the value starts there. A finished week that says it
  // is not complete contradicts itself, so a 200 reply is still refused.
  reply("POST", std::string(kClaimPath), 200, testing::valid_daily_state(0).replace(13, 4, "false"));
  auto inconsistent = run(claim_daily_reward(7));
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message, kInvalidDailyRewards);
}

// Goes through the outcomes of the pair in turn: both good, one bad, both bad. The last part looks
// at the timing, which the results alone cannot show.
TEST_F(RewardsCallsTest, TheRefreshLoadsBothStatesAndReportsOneMessage) {
  reply("GET", std::string(kWishStatePath), 200, testing::valid_wish_state());
  reply("GET", std::string(kDailyStatePath), 200, testing::valid_daily_state());
  auto both = run(refresh_rewards());
  ASSERT_TRUE(both) << both.error().message;
  // The pair holds the wish state first and the daily state second.
  EXPECT_EQ(both->first.gems, 1200u);
  EXPECT_EQ(both->second.available_day, 3);

  // The daily side fails, the wish side succeeds: the daily message, and the wish request still ran.
  reply("GET", std::string(kWishStatePath), 200, testing::valid_wish_state());
  // With an empty body there is no detail to show, so the message is built from the status alone.
  reply("GET", std::string(kDailyStatePath), 503, "");
  auto daily_failed = run(refresh_rewards());
  ASSERT_FALSE(daily_failed);
  EXPECT_EQ(daily_failed.error().message, "Nuvel returned 503 Service Unavailable.");

  // Both fail: the wish message wins.
  reply("GET", std::string(kWishStatePath), 426, "");
  // The two failures have different messages, which is what makes it visible whose was chosen.
  reply("GET", std::string(kDailyStatePath), 401, "");
  auto both_failed = run(refresh_rewards());
  ASSERT_FALSE(both_failed);
  EXPECT_EQ(both_failed.error().message, kUpdateNuvel);

  // The two requests are in flight together: the daily request arrives while the wish reply is held back
  // (a refresh made of one request after the other would send it only once the wish reply came).
  testing::ScriptedReply held = testing::scripted_reply(200, testing::valid_wish_state());
  // Also the yardstick of the last check, so it has to be far longer than two local requests need
  // to arrive together.
  held.delay = std::chrono::seconds(5);
  backend_->add_reply("GET", kWishStatePath, held);
  reply("GET", std::string(kDailyStatePath), 200, testing::valid_daily_state());
  // The observer is called from the backend's side, so the list is guarded against use from two
  // threads at once.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  backend_->set_request_observer([&](const testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    arrivals.emplace_back(request.target, std::chrono::steady_clock::now());
  });
  auto loaded = run(load_rewards_state());
  // The observer holds references to the mutex and the list, which are locals of this test. It has
  // to be taken off before they go out of scope.
  backend_->set_request_observer({});
  EXPECT_TRUE(loaded.wish && loaded.daily);
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 2u);
  // Compares the two arrivals and not the total time, which is at least the delay either way. Sent
  // one after the other, the second request would arrive 5 seconds or more after the first. The
  // difference is taken without its sign, so either request may come first.
  EXPECT_LT(std::chrono::abs(arrivals[1].second - arrivals[0].second), held.delay);
}

}  // namespace
}  // namespace nuvel::rewards
