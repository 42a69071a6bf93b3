#include "bridge/features/shop/shop_operations.hpp"

#include <optional>
#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/features/shop/account_after_action.hpp"
#include "features/characters/characters.hpp"
#include "features/shop/shop_purchases.hpp"
#include "support/committed_work.hpp"

namespace nuvel::desktop::shop {
namespace {

// A purchase for a character is refused as selecting it would be.
std::optional<std::string> selection_error(std::string_view character) {
  return nuvel::characters::selection_error(character);
}

}  // namespace

namespace {

namespace asio = boost::asio;

tasks::ShopView as_view(nuvel::shop::ShopRefresh refresh) {
  tasks::ShopView view;
  view.items = std::move(refresh.items);
  view.bundles = std::move(refresh.bundles);
  view.owned = std::move(refresh.owned);
  view.warning = std::move(refresh.warning);
  view.available = refresh.available;
  view.signed_in = refresh.signed_in;
  return view;
}

// After a purchase: the shop lists again (a failed refresh leaves them as they were) and the resources.
asio::awaitable<tasks::DesktopSnapshot> reload_after_purchase(std::string message) {
  tasks::DesktopSnapshot snapshot;
  snapshot.status = std::move(message);
  Result<nuvel::shop::ShopRefresh> refreshed = co_await nuvel::shop::refresh_shop();
  if (refreshed) snapshot.shop = as_view(std::move(*refreshed));
  tasks::DesktopSnapshot reloaded = co_await shop::reload_account_after_action(std::move(snapshot));
  co_return reloaded;
}

// The common end of both purchases: once bought, the reloads run to their end; a command cancelled meanwhile
// still shows them, unless its session has ended: the purchase ends with the session that sent it, and
// nothing of it is reloaded for the next one or shown there.
asio::awaitable<Result<tasks::DesktopSnapshot>> finish_purchase(
    Result<nuvel::shop::ShopPurchase> bought, std::optional<app_controller::LateOutcome> late_outcome) {
  if (!bought) co_return bought.error();
  if (shop::session_ended(late_outcome)) co_return tasks::DesktopSnapshot{};
  tasks::DesktopSnapshot snapshot =
      co_await util::run_committed(reload_after_purchase(std::move(bought->message)));
  const bool cancelled = co_await util::was_cancelled();
  if (cancelled) shop::deliver_late_outcome(late_outcome, snapshot);
  co_return snapshot;
}

}  // namespace

asio::awaitable<Result<tasks::DesktopSnapshot>> ShopOperations::run(
    app_controller::ControllerRequest request) {
  const app_controller::Overloaded handlers{
      [this](app_controller::RefreshShopRequest&) { return refresh_shop(); },
      [this](app_controller::BuyShopItemRequest& buy) { return buy_item(std::move(buy)); },
      [this](app_controller::BuyShopBundleRequest& buy) { return buy_bundle(std::move(buy)); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  co_return co_await std::visit(handlers, request);
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ShopOperations::refresh_shop() {
  NUVEL_CO_TRY(refresh, co_await nuvel::shop::refresh_shop());
  tasks::DesktopSnapshot snapshot;
  snapshot.status = refresh.available ? "Shop ready" : "Shop unavailable";
  snapshot.shop = as_view(std::move(refresh));
  co_return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ShopOperations::buy_item(
    app_controller::BuyShopItemRequest request) {
  Result<nuvel::shop::ShopPurchase> bought = co_await nuvel::shop::buy_item(
      request.item_id, std::move(request.character), selection_error, std::move(request.request_id));
  co_return co_await finish_purchase(std::move(bought), std::move(request.late_outcome));
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ShopOperations::buy_bundle(
    app_controller::BuyShopBundleRequest request) {
  Result<nuvel::shop::ShopPurchase> bought = co_await nuvel::shop::buy_bundle(
      request.bundle_id, std::move(request.character), selection_error, std::move(request.request_id));
  co_return co_await finish_purchase(std::move(bought), std::move(request.late_outcome));
}

}  // namespace nuvel::desktop::shop
