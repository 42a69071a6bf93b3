// Fakes behind the desktop controller's services (bridge/app_controller/services.hpp): installing them for
// the controllers created next, and a job submission that never runs its job. The fakes record what they
// were asked, under a lock, since jobs call them on worker threads. For tests only: no product library
// links it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/tasks/worker_pool.hpp"

namespace nuvel::desktop::testing {

class FakeAccount final : public app_controller::AccountService {
 public:
  void invalidate_session_cache() override {
    std::lock_guard lock(mutex);
    if (throw_on_invalidate) throw std::runtime_error("session cache fault");
    ++invalidations;
  }
  Result<app_controller::AccountSession> current_session() override {
    std::lock_guard lock(mutex);
    return session;
  }
  records::AuthSnapshot load_stored_auth() override {
    std::lock_guard lock(mutex);
    return stored;
  }

  std::mutex mutex;
  int invalidations = 0;
  bool throw_on_invalidate = false;
  Result<app_controller::AccountSession> session =
      app_controller::AccountSession{"token", "http://127.0.0.1", "verified", "", ""};
  records::AuthSnapshot stored;
};

class FakeVoice final : public app_controller::VoicePlayer {
 public:
  Result<std::uint64_t> begin_request() override {
    std::lock_guard lock(mutex);
    if (begin_failure) return fail(*begin_failure);
    status.state = tasks::TtsState::loading;
    status.request_id = ++last_request;
    return status.request_id;
  }
  void cancel_request(std::uint64_t request_id) override {
    std::lock_guard lock(mutex);
    cancelled.push_back(request_id);
    if (request_id == status.request_id) status.state = tasks::TtsState::idle;
  }
  Result<tasks::TtsStatus> stop_playback() override {
    std::lock_guard lock(mutex);
    ++stops;
    if (stop_failure) return fail(*stop_failure);
    status.state = tasks::TtsState::idle;
    return status;
  }
  tasks::TtsStatus status_snapshot() override {
    std::lock_guard lock(mutex);
    return status;
  }

  std::mutex mutex;
  tasks::TtsStatus status;
  std::uint64_t last_request = 0;
  std::vector<std::uint64_t> cancelled;
  int stops = 0;
  std::optional<std::string> begin_failure;
  std::optional<std::string> stop_failure;
};

class FakeSupervisor final : public app_controller::RuntimeSupervisor {
 public:
  Result<void> set_launcher_microphone(bool active) override { return record("launcher_microphone", active); }
  Result<void> set_global_push_to_talk(bool active) override { return record("push_to_talk", active); }
  Result<void> set_voice_input_mode(bool open_microphone) override {
    return record("open_mic", open_microphone);
  }
  Result<void> set_screen_sharing(bool enabled) override { return record("screen_sharing", enabled); }

  // The lifecycle calls are recorded by name and answered with `status`, or `lifecycle_failure`.
  Result<records::RuntimeStatus> start_runtime(const std::optional<std::filesystem::path>&) override {
    return lifecycle("start_runtime");
  }
  Result<records::RuntimeStatus> start_session() override { return lifecycle("start_session"); }
  Result<records::RuntimeStatus> stop_session() override { return lifecycle("stop_session"); }
  Result<records::RuntimeStatus> stop_runtime() override { return lifecycle("stop_runtime"); }
  Result<records::RuntimeStatus> stop_runtime_on_exit() override { return lifecycle("stop_runtime_on_exit"); }
  Result<records::RuntimeStatus> restore_session(const std::optional<std::filesystem::path>&) override {
    return lifecycle("restore_session");
  }
  records::RuntimeStatus read_status() override {
    std::lock_guard lock(mutex);
    return status;
  }
  // No runtime sends news here, so the monitor of a controller with these fakes ends at once, unless
  // `wakeups_time_out` is set before the controller starts: then every wait runs to its time-out.
  std::unique_ptr<app_controller::RuntimeWakeups> register_waiter() override {
    std::lock_guard lock(mutex);
    if (wakeups_time_out) return std::make_unique<TimedOutWakeups>();
    return std::make_unique<ClosedWakeups>();
  }

  std::vector<std::string> lifecycle_calls_made() {
    std::lock_guard lock(mutex);
    return lifecycle_calls;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> calls;
  std::vector<std::string> lifecycle_calls;
  std::optional<std::string> failure;
  std::optional<std::string> lifecycle_failure;
  records::RuntimeStatus status;
  // Run outside the lock before a lifecycle call answers, on the caller's thread.
  std::function<void(const std::string&)> before_answer;
  bool throws = false;
  bool wakeups_time_out = false;

 private:
  class ClosedWakeups final : public app_controller::RuntimeWakeups {
   public:
    Outcome wait_for(std::chrono::milliseconds) override { return Outcome::closed; }
  };
  class TimedOutWakeups final : public app_controller::RuntimeWakeups {
   public:
    Outcome wait_for(std::chrono::milliseconds timeout) override {
      std::this_thread::sleep_for(timeout);
      return Outcome::timed_out;
    }
  };
  Result<records::RuntimeStatus> lifecycle(std::string what) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      if (throws) throw std::logic_error("supervisor fault");
      lifecycle_calls.push_back(what);
      hook = before_answer;
    }
    if (hook) hook(what);
    std::lock_guard lock(mutex);
    if (lifecycle_failure) return fail(*lifecycle_failure);
    return status;
  }
  Result<void> record(std::string what, bool value) {
    std::lock_guard lock(mutex);
    if (throws) throw std::logic_error("supervisor fault");
    calls.emplace_back(std::move(what), value);
    if (failure) return fail(*failure);
    return {};
  }
};

class FakeStore final : public app_controller::LocalStore {
 public:
  Result<void> validate_overlay_placement(const records::OverlayPlacement& placement) override {
    std::lock_guard lock(mutex);
    if (placement.x < -1'000'000 || placement.x > 1'000'000) {
      return fail("Overlay placement coordinates are outside the supported range");
    }
    return {};
  }
  Result<void> save_overlay_placement(const records::OverlayPlacement& placement) override {
    std::lock_guard lock(mutex);
    saved.push_back(placement);
    if (save_failure) return fail(*save_failure);
    return {};
  }
  records::CharacterEntry active_character() override {
    std::lock_guard lock(mutex);
    return active;
  }
  Result<records::LauncherSettingsSnapshot> load_settings() override {
    std::lock_guard lock(mutex);
    return settings;
  }
  std::string display_name(const std::string& character_id, const std::string& fallback) override {
    std::lock_guard lock(mutex);
    const auto found = names.find(character_id);
    return found != names.end() ? found->second : fallback;
  }
  // Records the call and answers `voice_turn_failure`, else a history holding every recorded turn's user
  // message.
  Result<tasks::ChatHistory> cache_voice_turn(const std::string& character_id,
                                              const std::string& backend_base_url,
                                              const std::string& account_key,
                                              const runtime_control::RuntimeCompletedTurn& turn) override {
    std::lock_guard lock(mutex);
    voice_turns.push_back({character_id, backend_base_url, account_key, turn});
    if (voice_turn_failure) return fail(*voice_turn_failure);
    tasks::ChatHistory history;
    for (const VoiceTurnCall& call : voice_turns) {
      records::PcLiveHistoryEntry entry;
      entry.text = call.turn.user_text;
      entry.turn_id = call.turn.turn_id;
      history.user.push_back(std::move(entry));
    }
    return history;
  }
  struct VoiceTurnCall {
    std::string character_id;
    std::string backend_base_url;
    std::string account_key;
    runtime_control::RuntimeCompletedTurn turn;
  };

  std::mutex mutex;
  std::vector<records::OverlayPlacement> saved;
  std::optional<std::string> save_failure;
  records::CharacterEntry active;
  Result<records::LauncherSettingsSnapshot> settings = fail("Could not read launcher settings: none");
  std::map<std::string, std::string> names;
  std::vector<VoiceTurnCall> voice_turns;
  std::optional<std::string> voice_turn_failure;
};

// Operations answered by a handler the test sets (a snapshot with the status "<command> done" by default);
// every request is recorded.
class FakeOperations final : public app_controller::CommandOperations {
 public:
  using Handler = std::function<boost::asio::awaitable<Result<tasks::DesktopSnapshot>>(
      app_controller::ControllerRequest)>;

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      handler = this->handler;
    }
    if (handler) co_return co_await handler(std::move(request));
    tasks::DesktopSnapshot snapshot;
    snapshot.status = std::string(app_controller::request_name(request)) + " done";
    co_return snapshot;
  }
  Result<void> remove_account_caches(const app_controller::AccountSession& session) override {
    std::lock_guard lock(mutex);
    removed_caches.push_back(session.token);
    return {};
  }
  // Counted; the fetch then waits until let_name_fetches_through lets its number pass, when held.
  boost::asio::awaitable<Result<void>> fetch_character_names() override {
    {
      std::unique_lock lock(mutex);
      const int number = ++name_fetches;
      name_fetch_gate.wait(lock, [&] { return !name_fetches_passing || number <= *name_fetches_passing; });
    }
    co_return Result<void>();
  }
  // From now on the fetches up to the `count`-th pass and later ones wait; nothing lets them all pass.
  void let_name_fetches_through(std::optional<int> count) {
    {
      std::lock_guard lock(mutex);
      name_fetches_passing = count;
    }
    name_fetch_gate.notify_all();
  }
  boost::asio::awaitable<Result<app_controller::ContentSyncOutcome>> sync_content(
      app_controller::SyncMode mode, app_controller::GuiThreadHandle progress) override {
    std::function<Result<app_controller::ContentSyncOutcome>(app_controller::SyncMode)> answer;
    std::function<void(const app_controller::GuiThreadHandle&)> report;
    {
      std::lock_guard lock(mutex);
      content_modes.push_back(mode);
      answer = content_answer;
      report = content_reports;
    }
    if (report) report(progress);
    co_return answer ? answer(mode)
                     : Result<app_controller::ContentSyncOutcome>(app_controller::ContentSyncOutcome{});
  }
  boost::asio::awaitable<Result<app_controller::AppUpdateSummary>> run_app_update(
      std::string available, app_controller::SyncMode mode,
      app_controller::GuiThreadHandle progress) override {
    std::function<Result<app_controller::AppUpdateSummary>(app_controller::SyncMode)> answer;
    std::function<void(const app_controller::GuiThreadHandle&)> report;
    {
      std::lock_guard lock(mutex);
      update_runs.emplace_back(std::move(available), mode);
      answer = update_answer;
      report = update_reports;
    }
    if (report) report(progress);
    co_return answer
        ? answer(mode)
        : Result<app_controller::AppUpdateSummary>(app_controller::AppUpdateSummary{"2.0.0", "", 0, false});
  }
  // Counted, and answered with `installer_failure` when it is set.
  Result<void> start_app_installer() override {
    std::lock_guard lock(mutex);
    ++installer_starts;
    if (installer_failure) return fail(*installer_failure);
    return {};
  }

  // A copy of one recording, taken under the lock: the jobs record from the runtime's threads, and a job
  // that was cancelled may still be recording while the test reads.
  template <class T>
  T copy_of(T FakeOperations::*member) {
    std::lock_guard lock(mutex);
    return this->*member;
  }

  std::vector<std::string> commands() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const app_controller::ControllerRequest& request : requests)
      names.emplace_back(app_controller::request_name(request));
    return names;
  }

  std::mutex mutex;
  Handler handler;
  std::vector<app_controller::ControllerRequest> requests;
  std::vector<std::string> removed_caches;
  int name_fetches = 0;
  std::optional<int> name_fetches_passing;  // nothing: every fetch passes
  std::condition_variable name_fetch_gate;
  std::vector<app_controller::SyncMode> content_modes;
  std::function<Result<app_controller::ContentSyncOutcome>(app_controller::SyncMode)> content_answer;
  // Run with the progress handle before the answer, on the operation's thread.
  std::function<void(const app_controller::GuiThreadHandle&)> content_reports;
  std::vector<std::pair<std::string, app_controller::SyncMode>> update_runs;
  std::function<Result<app_controller::AppUpdateSummary>(app_controller::SyncMode)> update_answer;
  std::function<void(const app_controller::GuiThreadHandle&)> update_reports;
  int installer_starts = 0;
  std::optional<std::string> installer_failure;
};

struct Fakes {
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  std::shared_ptr<FakeSupervisor> runtime = std::make_shared<FakeSupervisor>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeOperations> operations = std::make_shared<FakeOperations>();

  app_controller::DesktopServices services() const {
    return app_controller::DesktopServices{account, voice, runtime, store, operations};
  }
};

// The fakes serve every controller created while this lives.
class InstalledFakes {
 public:
  InstalledFakes() {
    app_controller::install_services_factory([services = fakes.services()] { return services; });
  }
  ~InstalledFakes() { app_controller::install_services_factory({}); }
  InstalledFakes(const InstalledFakes&) = delete;
  InstalledFakes& operator=(const InstalledFakes&) = delete;

  Fakes fakes;
};

// Operations in front of others that start no installer but count the starts asked of them.
class RecordedInstallerStart final : public app_controller::ChainedOperations {
 public:
  using app_controller::ChainedOperations::ChainedOperations;
  Result<void> start_app_installer() override {
    ++starts;
    return {};
  }
  std::atomic<int> starts{0};
};

// Real features' operations in front of the fakes: the request table sends each of `servers` its own requests
// and `fakes` every other, while the calls but run() go down the features' chain from `chain`, its front. A
// set-up whose servers claim one request twice is a fault of the test, which stops there.
inline std::shared_ptr<app_controller::CommandOperations> in_front_of(
    std::shared_ptr<app_controller::CommandOperations> chain,
    const std::vector<app_controller::RequestTable::Server>& servers,
    std::shared_ptr<app_controller::CommandOperations> fakes) {
  Result<std::shared_ptr<app_controller::RequestTable>> table =
      app_controller::RequestTable::build(std::move(chain), servers, std::move(fakes));
  if (!table) throw std::logic_error(table.error().message);
  return std::move(*table);
}

// A submission that takes the job and never runs it, for tests of what a command does before its job.
inline Result<void> accept_job(tasks::DesktopJob) { return {}; }

}  // namespace nuvel::desktop::testing
