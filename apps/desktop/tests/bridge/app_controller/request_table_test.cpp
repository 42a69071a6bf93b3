// The request table: which operations serve each request of the controller's jobs, checked when the services
// are built.
#include "bridge/app_controller/request_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/composition/default_services.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using runtime::test_support::run_coroutine;

// Runs the check on the program's own composition instead of fakes, so a new request type without
// a server fails here. The message is read only when the check fails, since a streamed text is not
// evaluated on success.
TEST(RequestTableTest, TheProgramsFeaturesServeEveryRequestOnce) {
  const Result<void> checked = composition::check_request_table();
  EXPECT_TRUE(checked) << checked.error().message;
}

TEST(RequestTableTest, ATableWithAGapOrAClaimMadeTwiceIsRefusedNamingTheRequests) {
  RequestTypes all;
  all.set();
  RequestTypes all_but_two = all;
  // Leaves out bit 1 and the last bit, which the expected text names signIn and openLogsFolder.
  // Both the choice and the text depend on the order of the request types: a type added at the end
  // changes which name is expected.
  all_but_two.reset(1).reset(kRequestTypeCount - 1);
  struct Case {
    const char* what;
    std::vector<RequestTypes> servers;
    std::string error;
  };
  // The last row has no gap, since its first server claims everything, so the double claim of
  // spinWish is the only thing to report.
  const std::vector<Case> cases{
      {"no server", {}, "Requests no operations serve: " + request_type_names(all)},
      {"two requests left out", {all_but_two}, "Requests no operations serve: signIn, openLogsFolder"},
      {"one request claimed twice",
       {all, request_types<SpinWishRequest>()},
       "Requests served twice: spinWish"},
  };
  for (const Case& each : cases) {
    std::vector<RequestTable::Server> servers;
    for (const RequestTypes& types : each.servers)
      servers.push_back(RequestTable::Server{std::make_shared<testing::FakeOperations>(), types});
    // Neither place that holds rest in the next test is filled here, so an unclaimed request has
    // nothing to fall back on and the build must refuse it.
    Result<std::shared_ptr<RequestTable>> table = RequestTable::build(nullptr, servers);
    ASSERT_FALSE(table) << each.what;
    EXPECT_EQ(table.error().message, each.error) << each.what;
  }
}

// Each fake keeps its own list of commands, so comparing all three lists shows both that a request
// arrived and that it reached nobody else.
TEST(RequestTableTest, ARequestGoesToItsServerAloneAndTheRestToTheRest) {
  auto wishes = std::make_shared<testing::FakeOperations>();
  auto shop = std::make_shared<testing::FakeOperations>();
  auto rest = std::make_shared<testing::FakeOperations>();
  Result<std::shared_ptr<RequestTable>> table = RequestTable::build(
      rest,
      {RequestTable::Server{wishes, request_types<SpinWishRequest, ClaimDailyRewardRequest>()},
       RequestTable::Server{shop, request_types<RefreshShopRequest>()}},
      rest);
  ASSERT_TRUE(table) << table.error().message;

  // The two requests for wishes stand first and last with others between them, and nobody claims
  // RefreshRequest, which therefore has to reach rest.
  for (ControllerRequest request :
       {ControllerRequest(SpinWishRequest{}), ControllerRequest(RefreshShopRequest{}),
        ControllerRequest(RefreshRequest{}), ControllerRequest(ClaimDailyRewardRequest{})}) {
    const auto answer = run_coroutine((*table)->run(std::move(request)));
    // There are two layers to unpack: the outer value says that there is an answer at all, the
    // inner result whether the request succeeded.
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer) << answer->error().message;
  }
  EXPECT_EQ(wishes->commands(), (std::vector<std::string>{"spinWish", "claimDailyReward"}));
  EXPECT_EQ(shop->commands(), std::vector<std::string>{"refreshShop"});
  EXPECT_EQ(rest->commands(), std::vector<std::string>{"refresh"});
}

// The error carries the request's name, so a request sent to the wrong feature can be told from
// the message alone.
TEST(RequestTableTest, AFeatureRefusesARequestThatIsNotItsOwn) {
  const auto answer = run_coroutine(refuse_unserved(ControllerRequest(RefreshShopRequest{})));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, "No operations serve the request refreshShop here");
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
