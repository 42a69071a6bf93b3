// The content side of the controller's jobs: the required-files check and download over the content store
// (sync_packages below, the sync of features/content/content_sync.hpp with its progress queued to the
// content model), and the removal of the local speech model. ContentOperations serves these and hands
// every other command to the operations it wraps, so that it sits in front of whatever serves the rest.
//
// Ownership and threading: the one ContentStore of the controller is opened when the services are made
// and shared by copies; sync_content is awaited on the shared asynchronous runtime by the content job,
// never cancelled; progress records are queued to the GUI thread without waiting.
#pragma once

#include <memory>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "features/content/content_store.hpp"

namespace nuvel::desktop::content {

// The sync of the required files: a check only fetches the verified catalog, a download also installs what
// it requires, posting every progress record through `progress` (queue_content_progress).
boost::asio::awaitable<Result<app_controller::ContentSyncOutcome>> sync_packages(
    nuvel::content::ContentStore store, app_controller::SyncMode mode,
    app_controller::GuiThreadHandle progress);

class ContentOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the content ones
    nuvel::content::ContentStore store;
    // Whether PC voice runs (the runtime starting, running or stopping) is read from it.
    std::shared_ptr<app_controller::RuntimeSupervisor> runtime;
  };

  explicit ContentOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<app_controller::RemoveSpeechModelRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;
  boost::asio::awaitable<Result<app_controller::ContentSyncOutcome>> sync_content(
      app_controller::SyncMode mode, app_controller::GuiThreadHandle progress) override;

 private:
  Result<tasks::DesktopSnapshot> remove_speech_model();

  Parts parts_;
};

}  // namespace nuvel::desktop::content
