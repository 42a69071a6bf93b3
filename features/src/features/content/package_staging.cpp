/*
 * Unpacks a validated package into a new stage folder. stage_package writes the manifest first,
 * then reads each listed file through extract_entry and stores it with write_new_file, which
 * refuses to replace anything. A failure returns at once and leaves what was already staged in
 * place, so the caller has to clear it before staging to the same folder again.
 */
#include "features/content/package_staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

Result<void> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace

Result<FileDigest> sha256_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(util::system_error_text(errno));
  return util::sha256_of_descriptor(fd.get());
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 limits access
  // to the owner.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(util::system_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from the count reached; an
    // interrupted call is simply repeated.
    const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(util::system_error_text(errno));
    }
    written += static_cast<std::size_t>(put);
  }
  // Success is reported only after the kernel has been asked to flush the data to the disk.
  if (::fsync(fd.get()) != 0) return fail(util::system_error_text(errno));
  return {};
}

Result<std::string> extract_entry(const ValidatedPackage& package, std::string_view name) {
  if (auto path = validate_package_path(name); !path) return path.error();
  NUVEL_TRY(archive, Archive::open(package.archive_path));
  return read_entry(archive, name);
}

Result<void> stage_package(const ValidatedPackage& package, const fs::path& stage) {
  std::error_code error;
  // symlink_status looks at the link itself, so even a link with a missing target counts as
  // existing.
  if (fs::exists(fs::symlink_status(stage, error))) return fail("package staging directory already exists");
  if (auto made = create_folders(stage); !made) return made;
  const std::string manifest = content::write_package_manifest(package.manifest);
  if (auto written = write_new_file(stage / "package.json", manifest); !written) return written;
  for (const std::string& name : package.files) {
    // The slash-separated path maps onto folders of the stage; the path rule has already kept it inside.
    const fs::path target = stage / fs::path(name);
    if (auto made = create_folders(target.parent_path()); !made) return made;
    // Each entry is held in memory only for its own turn of the loop.
    NUVEL_TRY(bytes, extract_entry(package, name));
    if (auto written = write_new_file(target, bytes); !written) return written;
  }
  return {};
}

// False for a symbolic link, even one to a regular file, and for a missing path; errors do not
// throw.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace nuvel::content
