/*
 * Supplies the service set for each new controller and the pass-through behaviour of the operation
 * wrappers. A wrapper hands every call except run() to the operations it holds, moving its
 * arguments along, while run() refuses any request a subclass does not serve. The installed
 * factory lives behind one mutex, taken both when it is replaced and when it is called.
 */
#include "bridge/app_controller/services.hpp"

#include <mutex>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/request_table.hpp"

namespace nuvel::desktop::app_controller {
namespace {

std::mutex factory_mutex;
std::function<DesktopServices()>& factory() {
  static std::function<DesktopServices()> installed;
  return installed;
}

}  // namespace

boost::asio::awaitable<Result<tasks::DesktopSnapshot>> ChainedOperations::run(ControllerRequest request) {
  co_return unserved_request(request);
}

Result<void> ChainedOperations::remove_account_caches(const AccountSession& session) {
  return next_->remove_account_caches(session);
}

boost::asio::awaitable<Result<void>> ChainedOperations::fetch_character_names() {
  co_return co_await next_->fetch_character_names();
}

boost::asio::awaitable<Result<ContentSyncOutcome>> ChainedOperations::sync_content(SyncMode mode,
                                                                                   GuiThreadHandle progress) {
  co_return co_await next_->sync_content(mode, std::move(progress));
}

boost::asio::awaitable<Result<AppUpdateSummary>> ChainedOperations::run_app_update(
    std::string available_version, SyncMode mode, GuiThreadHandle progress) {
  co_return co_await next_->run_app_update(std::move(available_version), mode, std::move(progress));
}

Result<void> ChainedOperations::start_app_installer() { return next_->start_app_installer(); }

DesktopServices new_controller_services() {
  {
    std::lock_guard lock(factory_mutex);
    // The factory runs with the lock held, so it must not call install_services_factory or
    // new_controller_services itself. The default services are built after the lock is released.
    if (factory()) return factory()();
  }
  return composition::default_services();
}

void install_services_factory(std::function<DesktopServices()> factory_function) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(factory_function);
}

}  // namespace nuvel::desktop::app_controller
