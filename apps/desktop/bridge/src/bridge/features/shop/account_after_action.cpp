/*
 * Carries the result of a spending or granting action through an account reload, and on to the GUI
 * if its command was cancelled. The reload sets aside three snapshot parts, lets the account code
 * rework the rest, then puts them back. Late delivery strips the snapshot to its model parts and
 * checks the session both before queueing and on the GUI thread.
 */
#include "bridge/features/shop/account_after_action.hpp"

#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/snapshot_application.hpp"
#include "bridge/features/account/account_operations.hpp"
#include "features/identity/account_checks.hpp"

namespace nuvel::desktop::shop {

boost::asio::awaitable<tasks::DesktopSnapshot> reload_account_after_action(tasks::DesktopSnapshot snapshot) {
  // Copied before the snapshot is moved into the refresh below; afterwards its contents can't be
  // relied on.
  std::optional<tasks::ShopView> shop = snapshot.shop;
  std::optional<records::WishState> wish = snapshot.wish;
  std::optional<records::FirstWeekState> first_week = snapshot.first_week;
  Result<records::TokenStateResponse> resources = co_await nuvel::identity::fetch_account_resources();
  tasks::DesktopSnapshot refreshed =
      account::refresh_account_after_action(std::move(snapshot), std::move(resources));
  // Put back unconditionally: a part that was empty on entry ends empty, whatever the refresh left
  // there.
  refreshed.shop = std::move(shop);
  refreshed.wish = std::move(wish);
  refreshed.first_week = std::move(first_week);
  co_return refreshed;
}

bool session_ended(const std::optional<app_controller::LateOutcome>& late) {
  // Without a late outcome there is no session to test, so the answer is false and a purchase goes
  // on to its reloads.
  return late && !late->session.current();
}

void deliver_late_outcome(const std::optional<app_controller::LateOutcome>& late,
                          tasks::DesktopSnapshot snapshot) {
  if (!late || !late->session.current()) return;
  // Starts from an empty snapshot so that status and other fields of the action aren't carried
  // along. The parameter is the function's own copy, so the caller can still return its snapshot
  // after this call.
  tasks::DesktopSnapshot parts;
  parts.shop = std::move(snapshot.shop);
  parts.account_resources = std::move(snapshot.account_resources);
  parts.rewards = std::move(snapshot.rewards);
  parts.wish = std::move(snapshot.wish);
  parts.first_week = std::move(snapshot.first_week);
  (void)app_controller::AppController::queueToGuiThread(
      late->handle,
      app_controller::AppControllerQueuedTask([parts = std::move(parts), session = late->session](
                                                  app_controller::AppController& controller) mutable {
        // Looked at again here: the session may have ended while the outcome was on its way.
        if (!session.current()) return;
        const models::AuthModel* auth = controller.state().auth;
        if (auth == nullptr) return;
        const QString state = auth->state();
        // A cached offline account still counts as signed in; in another state, such as
        // "signed_out", the outcome is dropped.
        if (state != QStringLiteral("signed_in") && state != QStringLiteral("cached_offline")) return;
        // The account resources' domain shows model parts only: status and error texts stay.
        app_controller::apply_snapshot(controller, std::move(parts),
                                       app_controller::OperationDomain::resources);
      }));
}

}  // namespace nuvel::desktop::shop
