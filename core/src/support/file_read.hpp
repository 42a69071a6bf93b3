// Reading a whole file under a size cap: every file read of both programs is capped, and a file past its
// cap is an error, never a truncation. Blocks on the file system; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace nuvel::util {

// The file's bytes, or an error: the system's error text when it cannot be opened or read (for example
// "No such file or directory"), or "file is larger than N bytes" past the cap.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

// The same, with nothing for a file that does not exist, a missing folder on its way included (ENOENT,
// ENOTDIR), for the callers to whom an absent file is a state of its own rather than an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

}  // namespace nuvel::util
