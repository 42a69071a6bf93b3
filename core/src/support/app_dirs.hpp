// The application folders of Nuvel, resolved from the environment: the roaming folder (APPDATA), the local
// folder (LOCALAPPDATA) and the logs folder inside the local one. Resolving creates nothing; callers create
// what they write into. Safe from any thread as long as nobody changes the environment concurrently.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::util {

// The value of the environment variable `variable` joined with "Nuvel". An unset or empty variable gives
// the error "Could not resolve " + label + " for Nuvel".
Result<std::filesystem::path> product_data_dir(std::string_view variable, std::string_view label);

// %APPDATA%\Nuvel ("application data").
Result<std::filesystem::path> roaming_data_dir();

// %LOCALAPPDATA%\Nuvel ("local application data").
Result<std::filesystem::path> local_data_dir();

// %LOCALAPPDATA%\Nuvel\logs, or the error of local_data_dir.
Result<std::filesystem::path> logs_dir();

}  // namespace nuvel::util
