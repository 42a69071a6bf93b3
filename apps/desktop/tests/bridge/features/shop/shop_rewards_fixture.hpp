// The controller's services with the real shop and rewards jobs in front of the fakes, for a signed-in user
// against the test backend and its catalog host; `start_controller` makes a controller with the shop, rewards
// and account models.
#pragma once

#include <memory>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/rewards/rewards_operations.hpp"
#include "bridge/features/shop/shop_operations.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "testing/account_routes.hpp"
#include "testing/shop_routes.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::desktop {

class ShopRewardsFixture : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    gui_test_application();
    fakes_.account->stored.state = records::AuthState::signed_in;
    fakes_.account->stored.email = "ada@example.test";
    app_controller::install_services_factory([this] {
      app_controller::DesktopServices services = fakes_.services();
      auto shop = std::make_shared<shop::ShopOperations>(shop::ShopOperations::Parts{fakes_.operations});
      auto rewards = std::make_shared<rewards::RewardsOperations>(rewards::RewardsOperations::Parts{shop});
      services.operations = testing::in_front_of(
          rewards,
          {app_controller::RequestTable::serving(rewards), app_controller::RequestTable::serving(shop)},
          fakes_.operations);
      return services;
    });
  }
  void TearDown() override {
    controller_.reset();
    app_controller::install_services_factory({});
  }

  void start_controller() {
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setShop(&shop_);
    controller_->setRewards(&rewards_);
    controller_->setAuth(&auth_);
    auth_.setState(QStringLiteral("signed_in"));
  }
  // Until no job of the controller is in flight.
  bool settle() {
    return testing::process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }
  nuvel::testing::AccountRoutes routes() { return nuvel::testing::AccountRoutes(*backend_); }

  nuvel::testing::CatalogHost catalog_;
  testing::Fakes fakes_;
  models::ShopModel shop_;
  models::RewardsModel rewards_;
  models::AuthModel auth_;
  std::unique_ptr<app_controller::AppController> controller_;
};

}  // namespace nuvel::desktop
