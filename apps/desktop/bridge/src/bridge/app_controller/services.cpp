#include "bridge/app_controller/services.hpp"

#include <mutex>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/chat_operations.hpp"

namespace nuvel::desktop {
namespace {

constexpr const char* kNotAvailable = "This feature is not available in this build yet";

class NoAccount final : public AccountService {
 public:
  void invalidate_session_cache() override {}
  Result<AccountSession> current_session() override { return fail("Sign in to send launcher messages."); }
  records::AuthSnapshot load_stored_auth() override { return {}; }
};

// No runtime process runs, so every setting is only kept for the session that would start it.
class IdleSupervisor final : public RuntimeSupervisor {
 public:
  Result<void> set_launcher_microphone(bool active) override { return keep(launcher_microphone_, active); }
  Result<void> set_global_push_to_talk(bool active) override { return keep(push_to_talk_, active); }
  Result<void> set_voice_input_mode(bool open_microphone) override {
    return keep(open_mic_, open_microphone);
  }
  Result<void> set_screen_sharing(bool enabled) override { return keep(screen_sharing_, enabled); }

 private:
  Result<void> keep(bool& field, bool value) {
    std::lock_guard lock(mutex_);
    field = value;
    return {};
  }
  std::mutex mutex_;
  bool launcher_microphone_ = false;
  bool push_to_talk_ = false;
  bool open_mic_ = false;
  bool screen_sharing_ = false;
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
};

class NoOperations final : public CommandOperations {
 public:
  boost::asio::awaitable<Result<DesktopSnapshot>> run(JobRequest request) override {
    // No runtime is started in this build, so there is none to stop before quitting.
    if (request.command == "shutdown") {
      DesktopSnapshot stopped;
      stopped.status_override = "Ready to quit";
      stopped.shutdown_ready = true;
      co_return stopped;
    }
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
  // One voice player per controller: its status reaches the controller through the voice service, and
  // the voice job hands it the downloaded replies.
  tts::TtsPlayer player = tts::start_player();
  auto store = std::make_shared<NoLocalStore>();
  auto operations = std::make_shared<ChatOperations>(
      ChatOperations::Parts{std::make_shared<NoOperations>(), store, player, {}});
  return DesktopServices{std::make_shared<NoAccount>(), std::make_shared<TtsVoicePlayer>(player),
                         std::make_shared<IdleSupervisor>(), store, std::move(operations)};
}

void install_services_factory(std::function<DesktopServices()> factory_function) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(factory_function);
}

}  // namespace nuvel::desktop
