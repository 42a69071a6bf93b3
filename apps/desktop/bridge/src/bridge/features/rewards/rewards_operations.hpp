// The jobs of the rewards commands: the refresh of the wish and daily-reward states together ("Rewards
// ready"), the wish spin ("Wish granted") and the daily-reward claim ("Daily reward claimed"); the spin and
// the claim then reload the account's resources into the same completion. RewardsOperations runs these three
// commands and hands every other command to the operations it wraps.
//
// A spin or a claim whose request has left is never abandoned: when its command is cancelled meanwhile, its
// state and the reloaded resources are still shown (deliver_late_outcome).
//
// Threading: run() is awaited on the shared asynchronous runtime under the command's cancel signal.
#pragma once

#include <memory>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"

namespace nuvel::desktop::rewards {

class RewardsOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the three of this class
  };

  explicit RewardsOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<app_controller::RefreshRewardsRequest,
                                         app_controller::SpinWishRequest,
                                         app_controller::ClaimDailyRewardRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;

 private:
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> refresh_rewards();
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> spin_wish(app_controller::SpinWishRequest request);
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> claim_daily_reward(
      app_controller::ClaimDailyRewardRequest request);

  Parts parts_;
};

}  // namespace nuvel::desktop::rewards
