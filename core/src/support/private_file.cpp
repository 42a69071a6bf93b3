#include "support/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  if (auto secured = secure_path(folder, true); !secured) {
    return fail("protect " + folder.string() + ": " + secured.error().message);
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0)
    return fail("replace file: " + util::system_error_text(errno));
  // The rename is only durable once the folder that holds the new name is flushed.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd && ::fsync(folder_fd.get()) != 0)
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

  const std::filesystem::path temporary = temporary_path(target);
  // A temporary file left by an interrupted earlier write would make the exclusive create below fail.
  ::unlink(temporary.c_str());

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnlyFileMode));
  if (!fd) return labelled_error("Could not write temporary ", label, " file: ", errno);
  // The creation mode is narrowed by the umask only, never widened; make it exactly owner read-write before
  // any byte lands in the file.
  if (::fchmod(fd.get(), kOwnerOnlyFileMode) != 0) {
    const int error_number = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return labelled_error("Could not secure temporary ", label, " file: ", error_number);
  }
  int error_number = util::write_all(fd.get(), bytes);
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  if (error_number == 0 && ::close(fd.release()) != 0) error_number = errno;
  if (error_number != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    return labelled_error("Could not write temporary ", label, " file: ", error_number);
  }

  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error_number = errno;
    ::unlink(temporary.c_str());
    return labelled_error("Could not replace ", label, " file: ", error_number);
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
