/*
 * Serves the rewards commands by turning each result of the rewards library into a desktop
 * snapshot with its own status text. run() picks the handler from the request's type and refuses a
 * type it does not serve. A refresh returns its snapshot directly, while a spin and a claim pass
 * theirs through finish_action, which reloads the account and handles a command that was cancelled
 * in the meantime.
 */
#include "bridge/features/rewards/rewards_operations.hpp"

#include <optional>
#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/features/shop/account_after_action.hpp"
#include "features/rewards/rewards.hpp"
#include "support/committed_work.hpp"

namespace nuvel::desktop::rewards {
namespace {

namespace asio = boost::asio;

// The common end of a spin and a claim: once granted, the resources reload runs to its end; a command
// cancelled meanwhile still shows the new state, unless the session it was given in has ended.
asio::awaitable<Result<tasks::DesktopSnapshot>> finish_action(
    tasks::DesktopSnapshot granted, std::optional<app_controller::LateOutcome> late_outcome) {
  // Checked before the reload, so the granted state of an ended session is dropped and the command
  // completes with an empty snapshot, not an error.
  if (shop::session_ended(late_outcome)) co_return tasks::DesktopSnapshot{};
  tasks::DesktopSnapshot snapshot =
      co_await util::run_committed(shop::reload_account_after_action(std::move(granted)));
  // Asked only after the reload has finished, so a cancel that arrives during the reload is
  // noticed too.
  const bool cancelled = co_await util::was_cancelled();
  if (cancelled) shop::deliver_late_outcome(late_outcome, snapshot);
  co_return snapshot;
}

}  // namespace

asio::awaitable<Result<tasks::DesktopSnapshot>> RewardsOperations::run(
    app_controller::ControllerRequest request) {
  // The three typed handlers win overload resolution over the generic one, which takes the
  // remaining request types and wraps them again for the refusal.
  const app_controller::Overloaded handlers{
      [this](app_controller::RefreshRewardsRequest&) { return refresh_rewards(); },
      [this](app_controller::SpinWishRequest& spin) { return spin_wish(std::move(spin)); },
      [this](app_controller::ClaimDailyRewardRequest& claim) { return claim_daily_reward(std::move(claim)); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  // Awaiting here keeps `request` and `handlers` alive in this frame until the chosen handler is
  // done; the handlers take references into `request` and move out of it.
  co_return co_await std::visit(handlers, request);
}

// Nothing is granted here, so there is no account reload and no late delivery.
asio::awaitable<Result<tasks::DesktopSnapshot>> RewardsOperations::refresh_rewards() {
  NUVEL_CO_TRY(states, co_await nuvel::rewards::refresh_rewards());
  tasks::DesktopSnapshot snapshot;
  snapshot.rewards = std::move(states);
  snapshot.status = "Rewards ready";
  co_return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> RewardsOperations::spin_wish(
    app_controller::SpinWishRequest request) {
  NUVEL_CO_TRY(wish, co_await nuvel::rewards::spin_wish());
  tasks::DesktopSnapshot snapshot;
  snapshot.wish = std::move(wish);
  snapshot.status = "Wish granted";
  co_return co_await finish_action(std::move(snapshot), std::move(request.late_outcome));
}

asio::awaitable<Result<tasks::DesktopSnapshot>> RewardsOperations::claim_daily_reward(
    app_controller::ClaimDailyRewardRequest request) {
  NUVEL_CO_TRY(daily, co_await nuvel::rewards::claim_daily_reward(request.day));
  tasks::DesktopSnapshot snapshot;
  snapshot.first_week = std::move(daily);
  snapshot.status = "Daily reward claimed";
  co_return co_await finish_action(std::move(snapshot), std::move(request.late_outcome));
}

}  // namespace nuvel::desktop::rewards
