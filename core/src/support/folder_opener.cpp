#include "support/folder_opener.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/posix_io.hpp"
#include "support/system_words.hpp"

extern char** environ;

namespace nuvel::util {

Result<void> open_in_explorer(const std::filesystem::path& folder, std::string_view program) {
  const std::string path(program);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return fail("Could not locate " NUVEL_SYSTEM_OPENER);
  // An absolute folder can never read as an option of the opener.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  std::string argument = ec ? folder.string() : absolute.string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), argument.data(), nullptr};
  pid_t child = 0;
  const int error_number = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error_number != 0)
    return fail("Could not open " + folder.string() + ": " + system_error_text(error_number));
  // Not waited for by the caller, but reaped, so that no ended opener stays behind as a zombie.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nuvel::util
