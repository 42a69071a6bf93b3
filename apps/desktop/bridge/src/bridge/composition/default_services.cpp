// The composition root: the one place that knows every feature of the bridge, and builds the program's
// services from them (default_services, declared where the controller takes them:
// app_controller/services.hpp).
#include "bridge/composition/default_services.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/features/account/account_operations.hpp"
#include "bridge/features/app_update/update_operations.hpp"
#include "bridge/features/content/content_operations.hpp"
#include "bridge/features/conversation/chat_operations.hpp"
#include "bridge/features/diagnostics/diagnostics_operations.hpp"
#include "bridge/features/rewards/rewards_operations.hpp"
#include "bridge/features/runtime_supervision/runtime_supervisor.hpp"
#include "bridge/features/settings/settings_operations.hpp"
#include "bridge/features/settings/settings_store.hpp"
#include "bridge/features/shop/shop_operations.hpp"
#include "features/characters/character_names.hpp"
#include "features/characters/characters.hpp"
#include "features/content/speech_model.hpp"
#include "support/log.hpp"

namespace nuvel::desktop::composition {
namespace {

constexpr const char* kNotAvailable = "This feature is not available in this build yet";

class NoOperations final : public app_controller::CommandOperations {
 public:
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(app_controller::ControllerRequest) override {
    co_return fail(kNotAvailable);
  }
  // The end of the chain: the features in front have removed what they keep of the account.
  Result<void> remove_account_caches(const app_controller::AccountSession&) override { return {}; }
  boost::asio::awaitable<Result<void>> fetch_character_names() override {
    co_return co_await nuvel::characters::fetch_directory();
  }
  boost::asio::awaitable<Result<app_controller::ContentSyncOutcome>> sync_content(
      app_controller::SyncMode, app_controller::GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
  boost::asio::awaitable<Result<app_controller::AppUpdateSummary>> run_app_update(
      std::string, app_controller::SyncMode, app_controller::GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
  Result<void> start_app_installer() override { return fail(kNotAvailable); }
};

// The operations that serve the controller's requests, one class a feature, in the order of their chain.
using ProgramServers =
    std::tuple<conversation::ChatOperations, rewards::RewardsOperations, shop::ShopOperations,
               account::AccountOperations, content::ContentOperations, settings::SettingsOperations,
               diagnostics::DiagnosticsOperations>;

template <class... Servers>
Result<std::shared_ptr<app_controller::RequestTable>> program_table(
    std::shared_ptr<app_controller::CommandOperations> chain, std::shared_ptr<Servers>... servers) {
  static_assert(std::is_same_v<std::tuple<Servers...>, ProgramServers>,
                "the program's table is built from the servers its start-up checks");
  return app_controller::RequestTable::build(std::move(chain),
                                             {app_controller::RequestTable::serving(std::move(servers))...});
}

template <class... Servers>
Result<void> check_servers(std::tuple<Servers...>* /*servers*/) {
  const std::vector<app_controller::RequestTable::Server> entries{
      app_controller::RequestTable::Server{nullptr, Servers::served_requests()}...};
  Result<std::shared_ptr<app_controller::RequestTable>> table =
      app_controller::RequestTable::build(nullptr, entries);
  if (!table) return table.error();
  return {};
}

}  // namespace

Result<void> check_request_table() { return check_servers(static_cast<ProgramServers*>(nullptr)); }

app_controller::DesktopServices default_services() {
  auto account = std::make_shared<account::StoredAccount>();
  auto local = std::make_shared<settings::SettingsLocalStore>(
      settings::CharacterSources{[] { return nuvel::characters::active_character(); },
                                 [](const std::string& character_id, const std::string& fallback) {
                                   return nuvel::characters::display_name(character_id, fallback);
                                 }});
  // The one content store of the controller, shared by the content jobs and the runtime's handoff.
  const nuvel::content::ContentStore store = nuvel::content::open_store();
  std::shared_ptr<app_controller::RuntimeSupervisor> runtime = runtime_supervision::make_runtime_supervisor(
      account, local, util::system_wall_clock,
      [store] { return nuvel::content::installed_model_dir(store); });
  // One voice player per controller: its status reaches the controller through the voice service, and
  // the voice job hands it the downloaded replies.
  nuvel::conversation::TtsPlayer player = nuvel::conversation::start_player();
  auto voice = std::make_shared<conversation::TtsVoicePlayer>(player);
  // The settings page and the diagnostics read the speech model's state from the same store.
  const settings::SpeechModelSource model_status = [store] {
    return std::optional<records::SpeechModelStatus>(nuvel::content::local_model_status(store));
  };
  auto update = std::make_shared<app_update::UpdateOperations>(std::make_shared<NoOperations>());
  auto diagnostics =
      std::make_shared<diagnostics::DiagnosticsOperations>(diagnostics::DiagnosticsOperations::Parts{
          update, runtime, platform::shell::system_file_opener(), model_status});
  auto settings = std::make_shared<settings::SettingsOperations>(settings::SettingsOperations::Parts{
      diagnostics, account, local, runtime, voice, platform::audio::system_audio_endpoints(), model_status});
  auto content = std::make_shared<content::ContentOperations>(
      content::ContentOperations::Parts{settings, store, runtime});
  auto account_jobs =
      std::make_shared<account::AccountOperations>(account::AccountOperations::Parts{content, runtime});
  auto shop = std::make_shared<shop::ShopOperations>(shop::ShopOperations::Parts{account_jobs});
  auto rewards = std::make_shared<rewards::RewardsOperations>(rewards::RewardsOperations::Parts{shop});
  auto chat = std::make_shared<conversation::ChatOperations>(
      conversation::ChatOperations::Parts{rewards, local, player, runtime});
  std::shared_ptr<app_controller::CommandOperations> operations = chat;
  Result<std::shared_ptr<app_controller::RequestTable>> table =
      program_table(chat, chat, rewards, shop, account_jobs, content, settings, diagnostics);
  if (table) {
    operations = std::move(*table);
  } else {
    // check_request_table() stopped the program's start before it came here; a controller made anyway (a
    // test's) refuses every request with the same text.
    logging::log_error("nuvel_desktop::services", table.error().message);
  }
  return app_controller::DesktopServices{account, std::move(voice), std::move(runtime), local,
                                         std::move(operations)};
}

}  // namespace nuvel::desktop::composition
