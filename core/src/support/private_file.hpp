// Owner-only files and folders: the one writer of settings, session, state and telemetry files, and the
// opener of append-only private files such as the log. "Owner-only" is mode 0700 for a folder and 0600 for
// a file, which is what the access list granting only the current user amounts to on this system.
// Functions are independent of each other and safe from any thread; write_atomic on the same target from
// two threads at once races on the shared temporary file and is the caller's to avoid. All of them block
// on the file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::private_file {

// Restricts an existing file (0600) or folder (0700) to its owner. The error text is
// "set owner-only mode: " followed by the system's error text.
Result<void> secure_path(const std::filesystem::path& path, bool is_folder);

// Creates `folder` with every missing parent (an existing one is fine) and restricts the folder itself, not
// the parents it created, to its owner. Errors: "create " + path + ": " + the system's text, "protect " +
// path + ": " + the text of secure_path.
Result<void> create_private_dir(const std::filesystem::path& folder);

// Renames `source` over `target` in one step (replacing it when it exists) and flushes the folder, so the
// move is on disk when the call returns. The target keeps the source's mode. Error: "replace file: " + the
// system's text.
Result<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces `target` with `bytes` in one atomic step: creates the target's folder when missing and makes it
// owner-only, removes a stale temporary file, writes the bytes to the temporary file beside the target
// (named like the target with its extension replaced by "tmp", created 0600, flushed to disk) and renames
// it over the target. Errors, each followed by the system's error text:
//   "Could not create <label> storage directory: "
//   "Could not secure <label> storage directory: "
//   "Could not write temporary <label> file: "
//   "Could not secure temporary <label> file: "
//   "Could not replace <label> file: "
// A temporary file left by a failed write or replace is removed.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view label);

// The temporary file write_atomic writes `target` through: the target with its extension replaced by "tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Removes the temporary file of `target` that a write interrupted by a kill left behind, and nothing else:
// only that name, only a regular file of this user (a link there is left alone), and only one last
// changed at least `min_age` ago, so that a write under way in another process is left to finish. A
// caller that holds a lock every writer of the target takes may pass zero. Returns whether it removed one.
bool remove_stale_temporary(const std::filesystem::path& target, std::chrono::seconds min_age);

// Opens `path` for appending, creating it 0600 when missing, and restricts an existing file to 0600. A
// failure to restrict is not reported: callers such as the log and the trace keep writing regardless. A
// link at `path` is never followed, and anything but a regular file of this user is refused, so that the
// appending and the mode change reach no other file. The error text is "Could not open " + path + ": "
// followed by the system's error text ("not a regular file of this user" for the refusal).
Result<UniqueFd> open_for_append(const std::filesystem::path& path);

}  // namespace nuvel::private_file
