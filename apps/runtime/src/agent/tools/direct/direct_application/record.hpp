// The executable of a running process, which the application tool's records are matched against. Reads
// /proc; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/json.hpp"

namespace nuvel::runtime::direct_application {

// The full path of the process's executable; empty when it cannot be read.
inline std::string process_image_path(pid_t pid) {
  std::error_code error;
  const std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : image.string();
}

}  // namespace nuvel::runtime::direct_application
