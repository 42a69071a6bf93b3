#include "bridge/app_controller/services.hpp"

#include <mutex>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/runtime_supervisor.hpp"

namespace nuvel::desktop {
namespace {

constexpr const char* kNotAvailable = "This feature is not available in this build yet";

class NoAccount final : public AccountService {
 public:
  void invalidate_session_cache() override {}
  Result<AccountSession> current_session() override { return fail("Sign in to send launcher messages."); }
  records::AuthSnapshot load_stored_auth() override { return {}; }
};

class NoVoiceWorker final : public VoicePlayer {
 public:
  Result<std::uint64_t> begin_request() override { return fail("Voice playback worker is unavailable"); }
  void cancel_request(std::uint64_t) override {}
  Result<TtsStatus> stop_playback() override { return fail("Voice playback worker is unavailable"); }
  TtsStatus status_snapshot() override { return {}; }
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
  Result<ChatHistory> cache_voice_turn(const std::string&, const std::string&, const std::string&,
                                       const runtime_control::RuntimeCompletedTurn&) override {
    return fail(kNotAvailable);
  }
};

class NoOperations final : public CommandOperations {
 public:
  boost::asio::awaitable<Result<DesktopSnapshot>> run(JobRequest) override { co_return fail(kNotAvailable); }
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
  return DesktopServices{account, std::make_shared<NoVoiceWorker>(), make_runtime_supervisor(account, local),
                         local, std::make_shared<NoOperations>()};
}

void install_services_factory(std::function<DesktopServices()> factory_function) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(factory_function);
}

}  // namespace nuvel::desktop
