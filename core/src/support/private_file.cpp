#include "support/private_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "support/posix_io.hpp"

namespace nuvel::private_file {
namespace {

constexpr mode_t kOwnerOnlyFolderMode = 0700;
constexpr mode_t kOwnerOnlyFileMode = 0600;

// Sets the mode of an existing path; returns 0 or the errno.
int restrict_mode(const std::filesystem::path& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

Error labelled_error(std::string_view what, std::string_view label, std::string_view suffix,
                     int error_number) {
  return fail(std::string(what) + std::string(label) + std::string(suffix) +
              util::system_error_text(error_number));
}

// "<stem>.<pid>-<n>.tmp": the process and a running count make the name unique to one write, and the pid
// tells a later writer whether the write that left the file can still be running.
std::filesystem::path unique_temporary_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temporary = target;
  temporary.replace_extension(std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
                              ".tmp");
  return temporary;
}

// The pid of a name unique_temporary_path made for `target`, or nothing for any other name.
std::optional<pid_t> writer_of(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  const std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return std::nullopt;
  long long pid = 0;
  for (std::size_t i = 0; i < middle.size(); ++i) {
    if (i == dash) continue;
    if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
    if (i < dash) pid = pid * 10 + (middle[i] - '0');
    if (pid > 1'000'000'000) return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Removes what killed writes of `target` left: the shared temporary name of older versions, and the
// unique temporaries of processes that no longer run. Only regular files of this user go; a write of a
// running process (this one included) is left alone.
void remove_abandoned_temporaries(const std::filesystem::path& target) {
  struct stat info {};
  const std::filesystem::path shared = temporary_path(target);
  if (::lstat(shared.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
    ::unlink(shared.c_str());
  std::filesystem::path stem_path = target.filename();
  stem_path.replace_extension("");
  const std::string prefix = stem_path.string() + ".";
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> writer = writer_of(name, prefix);
    if (!writer || *writer == ::getpid()) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<void> secure_path(const std::filesystem::path& path, bool is_folder) {
  const int error_number = restrict_mode(path, is_folder ? kOwnerOnlyFolderMode : kOwnerOnlyFileMode);
  if (error_number != 0) return fail("set owner-only mode: " + util::system_error_text(error_number));
  return {};
}

Result<void> create_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + util::system_error_text(ec.value()));
  if (Result<void> secured = secure_path(folder, true); !secured)
    return fail("protect " + folder.string() + ": " + secured.error().message);
  return {};
}

Result<void> ensure_own_private_dir(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ignored;  // a parent that cannot be made fails the folder's own creation below
    std::filesystem::create_directories(folder.parent_path(), ignored);
  }
  if (::mkdir(folder.c_str(), kOwnerOnlyFolderMode) != 0 && errno != EEXIST)
    return fail("create " + folder.string() + ": " + util::system_error_text(errno));
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail("protect " + folder.string() + ": not a folder of this user");
    return fail("protect " + folder.string() + ": " + util::system_error_text(errno));
  }
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0)
    return fail("protect " + folder.string() + ": " + util::system_error_text(errno));
  if (info.st_uid != ::geteuid()) return fail("protect " + folder.string() + ": not a folder of this user");
  if ((info.st_mode & 07777) != kOwnerOnlyFolderMode && ::fchmod(directory.get(), kOwnerOnlyFolderMode) != 0)
    return fail("protect " + folder.string() + ": " + util::system_error_text(errno));
  return {};
}

Result<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0)
    return fail("replace file: " + util::system_error_text(errno));
  // The rename is durable only once the folder that holds the new name is on disk.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory && ::fsync(directory.get()) != 0 && errno != EINVAL)
    return fail("replace file: " + util::system_error_text(errno));
  return {};
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view label) {
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return labelled_error("Could not create ", label, " storage directory: ", ec.value());
    const int error_number = restrict_mode(folder, kOwnerOnlyFolderMode);
    if (error_number != 0)
      return labelled_error("Could not secure ", label, " storage directory: ", error_number);
  }

  remove_abandoned_temporaries(target);
  // A name of this write alone: two writers of one target never write into each other's file.
  const std::filesystem::path temporary = unique_temporary_path(target);
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode));
  if (!fd) return labelled_error("Could not write temporary ", label, " file: ", errno);
  // The creation mode is narrowed by the umask only, never widened; make it exactly owner read-write before
  // any byte lands in the file.
  if (::fchmod(fd.get(), kOwnerOnlyFileMode) != 0) {
    const int error_number = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return labelled_error("Could not secure temporary ", label, " file: ", error_number);
  }
  // The bytes reach the disk before the rename, so that a crash leaves the old file or the new one whole.
  int error_number = util::write_all(fd.get(), bytes);
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  if (error_number == 0 && ::close(fd.release()) != 0) error_number = errno;
  if (error_number != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    return labelled_error("Could not write temporary ", label, " file: ", error_number);
  }

  if (Result<void> replaced = replace_file(temporary, target); !replaced) {
    ::unlink(temporary.c_str());
    return fail("Could not replace " + std::string(label) + " file: " + replaced.error().message);
  }
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp");
  return temporary;
}

bool remove_stale_temporary(const std::filesystem::path& target, std::chrono::seconds min_age) {
  const std::filesystem::path temporary = temporary_path(target);
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - changed < min_age) return false;
  return ::unlink(temporary.c_str()) == 0;
}

Result<UniqueFd> open_for_append(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe planted at the path fails at once instead of waiting for a reader.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     kOwnerOnlyFileMode));
  if (!fd) return fail("Could not open " + path.string() + ": " + util::system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return fail("Could not open " + path.string() + ": not a regular file of this user");
  ::fchmod(fd.get(), kOwnerOnlyFileMode);
  return fd;
}

}  // namespace nuvel::private_file
