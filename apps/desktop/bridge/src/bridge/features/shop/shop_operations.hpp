// The jobs of the shop commands: the refresh (the hosted catalog with the owned items, "Shop ready" or, when
// the catalog could not be loaded, "Shop unavailable" with its warning) and the item and bundle purchases
// ("Item purchased", "Bundle purchased"), which then reload the shop lists and the account's resources into
// the same completion. ShopOperations runs these three commands and hands every other command to the
// operations it wraps.
//
// A purchase whose request has left is never abandoned: when its command is cancelled meanwhile, the purchase
// and its reloads still run to their end and their lists and resources are shown (deliver_late_outcome), so
// that the user sees what was bought and does not buy it again. When the cancellation ended the account
// session (a sign-out), the purchase ends with it: its reply is still read, but nothing is reloaded or shown
// in the next session. Each purchase sends the one identifier its command gave it.
//
// Threading: run() is awaited on the shared asynchronous runtime under the command's cancel signal.
#pragma once

#include <memory>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"

namespace nuvel::desktop::shop {

class ShopOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the three of this class
  };

  explicit ShopOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<app_controller::RefreshShopRequest,
                                         app_controller::BuyShopItemRequest,
                                         app_controller::BuyShopBundleRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;

 private:
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> refresh_shop();
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> buy_item(app_controller::BuyShopItemRequest request);
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> buy_bundle(
      app_controller::BuyShopBundleRequest request);

  Parts parts_;
};

}  // namespace nuvel::desktop::shop
