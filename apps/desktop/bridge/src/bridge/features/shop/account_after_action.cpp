#include "bridge/features/shop/account_after_action.hpp"

#include <cstdio>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/application/snapshot_application.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/identity/account_checks.hpp"
#include "features/identity/stored_session.hpp"

namespace nuvel::desktop::shop_rewards {

DesktopSnapshot refresh_account_after_action(DesktopSnapshot snapshot,
                                             Result<records::TokenStateResponse> resources,
                                             AccountService& account) {
  if (resources) {
    Result<json::Value> shown = tasks::to_desktop_json(std::move(*resources));
    snapshot.account_resources.reset();
    if (shown) snapshot.account_resources = std::move(*shown);
    return snapshot;
  }
  const std::string& message = resources.error().message;
  if (message == auth::kVerificationRequiredText) {
    snapshot.auth.reset();
    if (Result<json::Value> auth = tasks::to_desktop_json_auth(account.load_stored_auth())) {
      snapshot.auth = std::move(*auth);
    }
    // What the action gave is the backend's answer: it stays shown (the purchase's shop lists, the state
    // after a spin or a claim). Only the resources, which could not be read, are left out.
    snapshot.account_resources.reset();
    while (!snapshot.status.empty() && snapshot.status.back() == '.') snapshot.status.pop_back();
    snapshot.status += kVerifyEmailSuffix;
  }
  std::fprintf(stderr, "%s%s\n", kResourcesFailureLine, message.c_str());
  return snapshot;
}

boost::asio::awaitable<DesktopSnapshot> reload_account_after_action(DesktopSnapshot snapshot,
                                                                    std::shared_ptr<AccountService> account) {
  Result<records::TokenStateResponse> resources = co_await auth::fetch_account_resources();
  co_return refresh_account_after_action(std::move(snapshot), std::move(resources), *account);
}

void deliver_late_outcome(const std::optional<GuiThreadHandle>& handle, DesktopSnapshot snapshot) {
  if (!handle) return;
  DesktopSnapshot parts;
  parts.shop = std::move(snapshot.shop);
  parts.account_resources = std::move(snapshot.account_resources);
  parts.rewards = std::move(snapshot.rewards);
  parts.wish = std::move(snapshot.wish);
  parts.first_week = std::move(snapshot.first_week);
  (void)AppController::queueToGuiThread(
      *handle, AppControllerQueuedTask([parts = std::move(parts)](AppController& controller) mutable {
        const AuthModel* auth = controller.state().auth;
        if (auth == nullptr) return;
        const QString state = auth->state();
        if (state != QStringLiteral("signed_in") && state != QStringLiteral("cached_offline")) return;
        // The account resources' domain shows model parts only: status and error texts stay.
        app_controller::apply_snapshot(controller, std::move(parts), OperationDomain::resources);
      }));
}

}  // namespace nuvel::desktop::shop_rewards
