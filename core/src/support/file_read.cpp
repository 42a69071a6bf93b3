/*
 * Reads whole files in blocks of 8192 bytes into a string, with one loop serving both entry
 * points. They differ only in how a failed open is told: as an error, or as an empty optional when
 * nothing is there.
 */
#include "support/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::util {

namespace {

Result<std::string> read_all_capped(UniqueFd fd, std::size_t max_bytes) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::system_error_text(errno));
    }
    if (n == 0) break;
    // Checked before appending, so the string never grows past the cap. With a cap of 10000, 8192
    // and then 1808 bytes pass, while 1809 fail.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(util::system_error_text(errno));
  return read_all_capped(UniqueFd(raw), max_bytes);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // Other failures, such as a denied permission, stay errors; an existing empty file gives an
    // empty string, not nullopt.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(util::system_error_text(errno));
  }
  NUVEL_TRY(bytes, read_all_capped(UniqueFd(raw), max_bytes));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace nuvel::util
