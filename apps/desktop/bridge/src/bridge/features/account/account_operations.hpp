// The jobs of the account commands: signing in, creating an account, asking for and confirming the e-mail
// code, signing out and deleting the account (both after stopping the runtime), and reloading the
// account's resources. AccountOperations runs these seven requests and hands every other one to the
// operations it wraps, so that it sits in front of whatever serves the rest.
//
// Also the controller's account service over the stored session (StoredAccount): the session a command
// reads, its invalidation at sign-out, and the stored sign-in state.
//
// Threading: run() is awaited on the shared asynchronous runtime under the command's cancel signal (it may
// be abandoned at any suspension point); the runtime stop of the sign-out and deletion blocks the worker
// for up to its 10 s deadline. StoredAccount is called on the GUI thread and by the runtime supervisor;
// the stored session takes its own lock.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"

namespace nuvel::desktop::account {

inline constexpr const char* kResourcesRefreshFailure =
    "Action succeeded but account resources could not refresh: ";

class StoredAccount final : public app_controller::AccountService {
 public:
  void invalidate_session_cache() override;
  Result<app_controller::AccountSession> current_session() override;
  records::AuthSnapshot load_stored_auth() override;
  boost::asio::awaitable<records::AuthSnapshot> validate_stored_session() override;
};

class AccountOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the seven of this class
    // The runtime stopped before a sign-out or a deletion.
    std::shared_ptr<app_controller::RuntimeSupervisor> runtime;
  };

  explicit AccountOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<app_controller::SignInRequest, app_controller::CreateAccountRequest,
                                         app_controller::RequestEmailVerificationRequest,
                                         app_controller::ConfirmEmailVerificationRequest,
                                         app_controller::SignOutRequest, app_controller::DeleteAccountRequest,
                                         app_controller::RefreshAccountResourcesRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;

 private:
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> sign_out();
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> delete_account(
      app_controller::DeleteAccountRequest request);

  Parts parts_;
};

// What a shop or rewards job shows after its action succeeded and it reloaded the account resources
// (`resources`): the counts replace the snapshot's; a failure is written to standard error and changes
// nothing, except that the verification text also shows the stored sign-in state, drops the shop, wish,
// daily-reward and resources parts and ends the status with ". Verify your email to continue.".
tasks::DesktopSnapshot refresh_account_after_action(tasks::DesktopSnapshot snapshot,
                                                    Result<records::TokenStateResponse> resources);

}  // namespace nuvel::desktop::account
