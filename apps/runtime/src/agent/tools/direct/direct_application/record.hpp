// Reading the application tool's JSON records (resolutions, cached plans, observations): a member that is
// missing or of another type counts as absent. And the executable of a running process. Pure except for
// process_image_path, which reads /proc; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/json.hpp"

namespace nuvel::runtime::direct_application {

inline const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// The member's text; empty when absent.
inline std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// True only for the JSON boolean true.
inline bool flag_of(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The full path of the process's executable; empty when it cannot be read.
inline std::string process_image_path(pid_t pid) {
  std::error_code error;
  const std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : image.string();
}

}  // namespace nuvel::runtime::direct_application
