#include "bridge/app_controller/services.hpp"

#include <mutex>
#include <utility>

#include "asio/coroutine_frames.hpp"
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

namespace nuvel::desktop {
namespace {

constexpr const char* kNotAvailable = "This feature is not available in this build yet";

class NoOperations final : public CommandOperations {
 public:
  boost::asio::awaitable<Result<DesktopSnapshot>> run(ControllerRequest) override {
    co_return fail(kNotAvailable);
  }
  // The end of the chain: the features in front have removed what they keep of the account.
  Result<void> remove_account_caches(const AccountSession&) override { return {}; }
  boost::asio::awaitable<Result<void>> fetch_character_names() override {
    co_return co_await character_names::fetch_directory();
  }
  boost::asio::awaitable<Result<ContentStatus>> sync_content(SyncMode, GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
  boost::asio::awaitable<Result<AppUpdateSummary>> run_app_update(std::string, SyncMode,
                                                                  GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
  Result<void> start_app_installer() override { return fail(kNotAvailable); }
};

std::mutex factory_mutex;
std::function<DesktopServices()>& factory() {
  static std::function<DesktopServices()> installed;
  return installed;
}

}  // namespace

boost::asio::awaitable<Result<DesktopSnapshot>> ChainedOperations::run(ControllerRequest request) {
  co_return co_await next_->run(std::move(request));
}

Result<void> ChainedOperations::remove_account_caches(const AccountSession& session) {
  return next_->remove_account_caches(session);
}

boost::asio::awaitable<Result<void>> ChainedOperations::fetch_character_names() {
  co_return co_await next_->fetch_character_names();
}

boost::asio::awaitable<Result<ContentStatus>> ChainedOperations::sync_content(SyncMode mode,
                                                                              GuiThreadHandle progress) {
  co_return co_await next_->sync_content(mode, std::move(progress));
}

boost::asio::awaitable<Result<AppUpdateSummary>> ChainedOperations::run_app_update(
    std::string available_version, SyncMode mode, GuiThreadHandle progress) {
  co_return co_await next_->run_app_update(std::move(available_version), mode, std::move(progress));
}

Result<void> ChainedOperations::start_app_installer() { return next_->start_app_installer(); }

DesktopServices default_services() {
  {
    std::lock_guard lock(factory_mutex);
    if (factory()) return factory()();
  }
  auto account = std::make_shared<StoredAccount>();
  auto local = std::make_shared<SettingsLocalStore>(
      CharacterSources{[] { return characters::active_character(); },
                       [](const std::string& character_id, const std::string& fallback) {
                         return character_names::display_name(character_id, fallback);
                       }});
  // The one content store of the controller, shared by the content jobs and the runtime's handoff.
  const content::ContentStore store = content::open_store();
  std::shared_ptr<RuntimeSupervisor> runtime = make_runtime_supervisor(
      account, local, util::system_wall_clock, [store] { return speech_model::installed_model_dir(store); });
  // One voice player per controller: its status reaches the controller through the voice service, and
  // the voice job hands it the downloaded replies.
  tts::TtsPlayer player = tts::start_player();
  auto voice = std::make_shared<TtsVoicePlayer>(player);
  // The settings page and the diagnostics read the speech model's state from the same store.
  const SpeechModelSource model_status = [store] {
    return std::optional<records::SpeechModelStatus>(speech_model::local_model_status(store));
  };
  std::shared_ptr<CommandOperations> operations =
      std::make_shared<UpdateOperations>(std::make_shared<NoOperations>());
  operations = std::make_shared<DiagnosticsOperations>(
      DiagnosticsOperations::Parts{operations, runtime, platform::shell::system_file_opener(), model_status});
  operations = std::make_shared<SettingsOperations>(SettingsOperations::Parts{
      operations, account, local, runtime, voice, platform::audio::system_audio_endpoints(), model_status});
  operations = std::make_shared<ContentOperations>(ContentOperations::Parts{operations, store, runtime});
  operations = std::make_shared<AccountOperations>(AccountOperations::Parts{operations, runtime});
  operations = std::make_shared<ShopOperations>(ShopOperations::Parts{operations});
  operations = std::make_shared<RewardsOperations>(RewardsOperations::Parts{operations});
  operations = std::make_shared<ChatOperations>(ChatOperations::Parts{operations, local, player, runtime});
  return DesktopServices{account, std::move(voice), std::move(runtime), local, std::move(operations)};
}

void install_services_factory(std::function<DesktopServices()> factory_function) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(factory_function);
}

}  // namespace nuvel::desktop
