#include "bridge/app_controller/services.hpp"

#include <mutex>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/features/content/content_operations.hpp"
#include "bridge/features/conversation/chat_operations.hpp"
#include "bridge/features/runtime_supervision/runtime_supervisor.hpp"
#include "features/content/speech_model.hpp"
#include "features/conversation/conversation_recording.hpp"

namespace nuvel::desktop {
namespace {

constexpr const char* kNotAvailable = "This feature is not available in this build yet";

class NoAccount final : public AccountService {
 public:
  void invalidate_session_cache() override {}
  Result<AccountSession> current_session() override { return fail("Sign in to send launcher messages."); }
  records::AuthSnapshot load_stored_auth() override { return {}; }
};

class NoLocalStore final : public LocalStore {
 public:
  Result<void> validate_overlay_placement(const records::OverlayPlacement&) override { return {}; }
  Result<void> save_overlay_placement(const records::OverlayPlacement&) override {
    return fail(kNotAvailable);
  }
  records::CharacterEntry active_character() override { return {}; }
  Result<records::LauncherSettingsSnapshot> load_settings() override { return fail(kNotAvailable); }
  std::string display_name(const std::string&, const std::string& fallback) override { return fallback; }
  Result<ChatHistory> cache_voice_turn(const std::string& character_id, const std::string& backend_base_url,
                                       const std::string& account_key,
                                       const runtime_control::RuntimeCompletedTurn& turn) override {
    auto lists = zo_ruda::cache_voice_turn(character_id, backend_base_url, account_key, turn);
    if (!lists) return lists.error();
    return ChatHistory{std::move(lists->user), std::move(lists->companion)};
  }
};

class NoOperations final : public CommandOperations {
 public:
  boost::asio::awaitable<Result<DesktopSnapshot>> run(ControllerRequest) override {
    co_return fail(kNotAvailable);
  }
  Result<void> remove_account_caches(const AccountSession&) override { return {}; }
  boost::asio::awaitable<Result<void>> fetch_character_names() override { co_return fail(kNotAvailable); }
  boost::asio::awaitable<Result<ContentStatus>> sync_content(SyncMode, GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
  boost::asio::awaitable<Result<AppUpdateSummary>> run_app_update(std::string, SyncMode,
                                                                  GuiThreadHandle) override {
    co_return fail(kNotAvailable);
  }
};

std::mutex factory_mutex;
std::function<DesktopServices()>& factory() {
  static std::function<DesktopServices()> installed;
  return installed;
}

}  // namespace

DesktopServices default_services() {
  {
    std::lock_guard lock(factory_mutex);
    if (factory()) return factory()();
  }
  auto account = std::make_shared<NoAccount>();
  auto local = std::make_shared<NoLocalStore>();
  // The one content store of the controller, shared by the content jobs and the runtime's handoff.
  const content::ContentStore store = content::open_store();
  std::shared_ptr<RuntimeSupervisor> runtime = make_runtime_supervisor(
      account, local, util::system_wall_clock, [store] { return speech_model::installed_model_dir(store); });
  // One voice player per controller: its status reaches the controller through the voice service, and
  // the voice job hands it the downloaded replies.
  tts::TtsPlayer player = tts::start_player();
  auto operations = std::make_shared<ChatOperations>(
      ChatOperations::Parts{std::make_shared<ContentOperations>(
                                ContentOperations::Parts{std::make_shared<NoOperations>(), store, runtime}),
                            local, player, runtime});
  return DesktopServices{account, std::make_shared<TtsVoicePlayer>(player), std::move(runtime), local,
                         std::move(operations)};
}

void install_services_factory(std::function<DesktopServices()> factory_function) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(factory_function);
}

}  // namespace nuvel::desktop
