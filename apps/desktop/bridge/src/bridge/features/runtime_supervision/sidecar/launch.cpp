/*
 * Starts the runtime child, or hands back the status of the one already supervised. start_runtime
 * runs begin_launch as one step under the state lock, from the checks through the handoff file to
 * the new record. It then releases the lock and waits in await_readiness until the child is ready,
 * has ended, was replaced or ran out of time. The child's pid links the two halves, so the wait
 * never takes another launch's child for its own.
 */
#include "bridge/features/runtime_supervision/sidecar/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/features/runtime_supervision/sidecar/child_start.hpp"
#include "bridge/features/runtime_supervision/sidecar/runtime_files.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

// POSIX leaves this declaration to the program. The prefix search below needs the whole list,
// since getenv finds exact names only.
extern char** environ;

namespace nuvel::desktop::sidecar {
namespace {

namespace fs = std::filesystem;

// The variables the runtime needs of the desktop's environment: the Windows set the runtime's layers read
// where they exist, then what its Linux layers need to reach the user's session (folders, the X display
// for screen capture, input and the push-to-talk key, the session bus, the sound server).
constexpr std::array<std::string_view, 18> kPassedVariables{"SystemRoot",
                                                            "WINDIR",
                                                            "PATH",
                                                            "TEMP",
                                                            "TMP",
                                                            "APPDATA",
                                                            "LOCALAPPDATA",
                                                            "USERPROFILE",
                                                            "ProgramFiles",
                                                            "ProgramFiles(x86)",
                                                            "ProgramW6432",
                                                            "ComSpec",
                                                            "HOME",
                                                            "TMPDIR",
                                                            "DISPLAY",
                                                            "XAUTHORITY",
                                                            "DBUS_SESSION_BUS_ADDRESS",
                                                            "PULSE_SERVER"};

std::vector<std::string> child_environment(const fs::path& handoff, const std::string& backend_base_url,
                                           const fs::path& onnx_library,
                                           const std::optional<fs::path>& speech_model_dir) {
  // Built from nothing: a desktop variable that is neither on the list nor starts with XDG_ is
  // left out.
  std::vector<std::string> environment;
  for (const std::string_view name : kPassedVariables) {
    const std::string key(name);
    // An unset variable is omitted, while one that is set but empty is passed as `NAME=`.
    if (const char* value = std::getenv(key.c_str())) environment.push_back(key + "=" + value);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("XDG_")) environment.emplace_back(*entry);
  }
  // Neither the list nor the prefix covers the names added from here on, so values the desktop
  // itself has for them cannot clash with these.
  environment.push_back("NUVEL_RUNTIME_HANDOFF_PATH=" + handoff.string());
  environment.push_back("NUVEL_BACKEND_BASE_URL=" + backend_base_url);
  environment.push_back("ORT_DYLIB_PATH=" + onnx_library.string());
  if (speech_model_dir) environment.push_back("NUVEL_SPEECH_MODEL_DIR=" + speech_model_dir->string());
  return environment;
}

std::optional<fs::path> own_folder() {
  std::error_code error;
  // The link names the running program's file whatever the working directory or the first
  // argument.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<fs::path> find_executable(const std::optional<fs::path>& folder) {
  std::vector<fs::path> candidates;
#if defined(NUVEL_DEV_HOSTS)
  // Only builds with NUVEL_DEV_HOSTS try the given folder, and they try it first; other builds
  // look just beside the desktop program.
  if (folder) candidates.push_back(*folder / kRuntimeExecutableName);
#else
  (void)folder;
#endif
  if (const auto own = own_folder()) candidates.push_back(*own / kRuntimeExecutableName);
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) continue;
    // Resolves symbolic links, so the parent folder used later for the ONNX library and the launch
    // is that of the real file. A failure moves on to the next candidate.
    const fs::path canonical = fs::canonical(candidate, error);
    if (!error) return canonical;
  }
  return std::nullopt;
}

std::string decimal(UnixMs value) {
  std::string digits;
  // Takes digits from the low end and puts each in front: 305 grows as 5, 05, 305. The loop runs
  // at least once, so 0 gives "0". The value must not be negative.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string crash_loop_text(const records::CrashLoopStatus& status) {
  std::string text = "RUNTIME_CRASH_LOOP_DETECTED: runtime launch blocked after " +
                     std::to_string(status.exit_count) + " unexpected exits; retry after cooldown";
  if (status.blocked_until_ms) {
    text += " (blocked until " + decimal(*status.blocked_until_ms) + " ms since Unix epoch)";
  }
  return text;
}

// The launch up to the new child's record, under the state lock: the supervised child's snapshot when
// there is one, or nothing once a new child is supervised.
Result<std::optional<RuntimeStatus>> begin_launch(const RuntimeSupervisor& supervisor,
                                                  RuntimeSupervisorState& state,
                                                  const LaunchSources& sources) {
  const UnixMs now = supervisor.now_ms();
  // Runs before the checks, so that a child that has just ended is neither reported as running nor
  // missing from the crash-loop count.
  if (auto applied = apply_events(state, now); !applied) return applied.error();
  if (state.running) return std::optional<RuntimeStatus>(build_status_snapshot(state, now));
  // Tested under the lock, so a restore that is no longer wanted by now turns into a plain status
  // read and starts nothing.
  if (sources.restoring && !(state.restore_pending && state.session_requested))
    return std::optional<RuntimeStatus>(build_status_snapshot(state, now));

  const auto loop = state.crash_loop.status(now);
  // The override lets this launch through but leaves the guard's exits and block as they are.
  if (loop.detected && !crash_loop_override_set(std::getenv(kCrashLoopOverrideVariable))) {
    // Stored as well as returned, so that later status reads also show why no child is running.
    state.last_error = crash_loop_text(loop);
    return fail(*state.last_error);
  }
  const auto executable = find_executable(sources.folder);
  if (!executable)
    return fail(std::string("RUNTIME_BINARY_MISSING: ") + kRuntimeExecutableName +
                " is not staged with Nuvel");
  // Looked up before the launch, so a missing library is reported by name and no child is created.
  const fs::path onnx_library = executable->parent_path() / kOnnxRuntimeLibraryName;
  std::error_code error;
  if (!fs::is_regular_file(onnx_library, error))
    return fail(std::string("RUNTIME_ONNX_MISSING: ") + kOnnxRuntimeLibraryName +
                " is not staged with Nuvel");
  if (!executable->has_parent_path())
    return fail("RUNTIME_PATH_INVALID: runtime executable has no parent directory");

  // Comes after the checks above, so a launch they refuse does not touch the handoff file.
  auto handoff = write_runtime_config(sources.config);
  if (!handoff) return handoff.error();
  auto backend_base_url = sources.config.backend_base_url();
  if (!backend_base_url) return backend_base_url.error();
  ChildLaunch launch{
      *executable, executable->parent_path(),
      child_environment(*handoff, *backend_base_url, onnx_library, sources.config.speech_model_dir()),
      *handoff};
  if (auto started = start_supervised_child(state, supervisor, launch); !started) return started.error();
  // Cleared only after a successful start, so a restore that failed on the way stays pending.
  state.restore_pending = false;
  // The empty value tells start_runtime that the child is new and its readiness must be awaited.
  return std::optional<RuntimeStatus>();
}

Result<RuntimeStatus> await_readiness(const RuntimeSupervisor& supervisor, Waiter& waiter, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kReadinessTimeout;
  return watch_child(
      supervisor, waiter, deadline,
      [&](RuntimeSupervisorState& state, UnixMs now,
          bool deadline_passed) -> Result<std::optional<RuntimeStatus>> {
        // The intake just before this pass may have found the child's exit and removed it;
        // last_error then says why, if anything was recorded.
        if (!state.running)
          return fail(state.last_error.value_or("RUNTIME_START_FAILED: runtime exited before readiness"));
        // The lock is free between passes, so another call may have put a different child in
        // place.
        if (state.running->pid != pid) return fail("RUNTIME_START_FAILED: runtime launch was replaced");
        // Tested before the deadline, so a child that is ready on the last pass still counts as
        // started.
        if (state.running->ready) return std::optional<RuntimeStatus>(build_status_snapshot(state, now));
        if (deadline_passed) {
          constexpr const char* kTimeout = "RUNTIME_READY_TIMEOUT: runtime did not publish readiness";
          // Also counts as an unexpected exit unless a stop was requested or announced, so
          // repeated timeouts can trip the crash-loop guard.
          give_up_child(state, kTimeout, now);
          return fail(kTimeout);
        }
        return std::optional<RuntimeStatus>();
      });
}

}  // namespace

bool crash_loop_override_set(const char* value) {
  // An unset variable arrives as null. Validity is tested first because the trim below works on
  // Unicode characters.
  if (value == nullptr || !util::is_valid_utf8(value)) return false;
  // " On " becomes "on" and sets the override; "0", "off" or an empty value does not.
  const std::string word = util::to_lower_ascii(util::trim_unicode_whitespace(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

Result<RuntimeStatus> start_runtime(const RuntimeSupervisor& supervisor, const LaunchSources& sources) {
  std::optional<Waiter> waiter;
  pid_t pid = 0;
  std::optional<RuntimeStatus> existing;
  const auto begun = supervisor.with_state([&](RuntimeSupervisorState& state) -> Result<void> {
    auto launched = begin_launch(supervisor, state, sources);
    if (!launched) return launched.error();
    if (*launched) {
      existing = std::move(**launched);
      return {};
    }
    // An empty result from begin_launch means that a new child is supervised, so running is set
    // here.
    pid = state.running->pid;
    // Registered before the lock goes, so that no wake-up after it is missed.
    waiter = supervisor.waiters().register_waiter();
    return {};
  });
  if (!begun) return begun.error();
  if (existing) return std::move(*existing);
  // Waits with the state lock released. The waiter is set on this path, because the other outcomes
  // have returned above.
  return await_readiness(supervisor, *waiter, pid);
}

}  // namespace nuvel::desktop::sidecar
