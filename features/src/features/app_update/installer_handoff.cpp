/*
 * Starts the installer that the update state records as ready, after judging it again at the
 * moment of use. start_installer copies the release and the path from the shared state, opens the
 * file once, and uses that descriptor for the content check, the ownership check and the spawn, in
 * that order; the first failure returns before the spawn. The child's environment is built from an
 * allow list plus one prefix, so other variables stay behind.
 */
#include "features/app_update/installer_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "features/app_update/release_platform.hpp"
#include "platform/process_job/process_job.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace nuvel::app_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartFailed = "start application updater: ";

constexpr std::array<std::string_view, 16> kInstallerVariables{
    "HOME",    "USER",         "LOGNAME",         "PATH",
    "LANG",    "LANGUAGE",     "LC_ALL",          "TMPDIR",
    "DISPLAY", "XAUTHORITY",   "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
    "APPDATA", "LOCALAPPDATA", "SystemRoot",      "WINDIR"};

// The whole name before the first equals sign is compared, so "PATH=/bin" passes and "PATHEXT=x"
// does not; XDG_ names pass by prefix. An entry without an equals sign is dropped.
bool passed_on(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, equals);
  if (name.starts_with("XDG_")) return true;
  for (const std::string_view allowed : kInstallerVariables) {
    if (name == allowed) return true;
  }
  return false;
}

// Only a file no one but this user could have put there, or changed since, is run.
Result<void> check_private(int fd, const fs::path& installer) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return fail(std::string(kStartFailed) + util::system_error_text(errno));
  // 022 is write permission for group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
  // and is refused.
  if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid() || (file.st_mode & 022) != 0)
    return fail(std::string(kStartFailed) + installer.string() + " is not a private file of this user");
  struct stat folder {};
  const fs::path parent = installer.parent_path();
  // lstat does not follow a link, so a symbolic link in the folder's place fails S_ISDIR. The mask
  // is stricter than the file's: 0755 & 077 leaves 055 and is refused.
  if (::lstat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
      (folder.st_mode & 077) != 0) {
    return fail(std::string(kStartFailed) + parent.string() + " is not a private folder of this user");
  }
  return {};
}

}  // namespace

std::vector<std::string> installer_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (passed_on(*entry)) environment.emplace_back(*entry);
  }
  return environment;
}

Result<void> start_installer(const AppUpdater& updater) {
  std::optional<records::AppRelease> release;
  std::optional<fs::path> installer;
  {
    // Both fields are copied under one lock, so they come from the same moment; the lock ends
    // before the file is read.
    std::lock_guard lock(updater.state->mutex);
    if (!updater.state->verified_release)
      return fail("The verified application update is no longer available");
    if (!updater.state->ready_installer) return fail("The application update has not finished downloading");
    release = updater.state->verified_release;
    installer = updater.state->ready_installer;
  }

  UniqueFd fd(::open(installer->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail("open " + installer->string() + ": " + util::system_error_text(errno));
  if (auto verified = verify_installer_descriptor(fd.get(), *release); !verified) return verified.error();
  if (auto checked = check_private(fd.get(), *installer); !checked) return checked.error();

  platform::process_job::SpawnOptions options;
  options.program = *installer;
  for (const std::string_view argument : kInstallerArguments) options.arguments.emplace_back(argument);
  options.environment = installer_environment();
  // Only the number is handed over: fd remains the owner and must stay open until spawn_detached
  // returns.
  options.program_fd = fd.get();
  auto started = platform::process_job::process_job().spawn_detached(options);
  if (!started) return fail(std::string(kStartFailed) + started.error().message);
  return {};
}

}  // namespace nuvel::app_update
