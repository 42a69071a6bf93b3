/*
 * Builds folder paths from environment variables; an unresolved variable's error passes unchanged
 * through the functions built on product_data_dir.
 */
#include "support/app_dirs.hpp"

#include <cstdlib>
#include <string>

namespace nuvel::util {

Result<std::filesystem::path> product_data_dir(std::string_view variable, std::string_view label) {
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(variable).c_str());
  // An empty value would otherwise yield the relative path "Nuvel".
  if (value == nullptr || *value == '\0') {
    return fail("Could not resolve " + std::string(label) + " for Nuvel");
  }
  return std::filesystem::path(value) / "Nuvel";
}

Result<std::filesystem::path> roaming_data_dir() { return product_data_dir("APPDATA", "application data"); }

Result<std::filesystem::path> local_data_dir() {
  return product_data_dir("LOCALAPPDATA", "local application data");
}

Result<std::filesystem::path> logs_dir() {
  auto local = local_data_dir();
  if (!local) return local.error();
  return *local / "logs";
}

}  // namespace nuvel::util
