// Owner-only files and folders: the one writer of settings, session, state and telemetry files, and the
// opener of append-only private files such as the log. "Owner-only" is mode 0700 for a folder and 0600 for
// a file, which is what the access list granting only the current user amounts to on this system.
// Functions are independent of each other and safe from any thread, write_atomic on one target from
// several threads or processes at once included. All of them block on the file system.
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

// Replaces `target` with `bytes` in one atomic step: creates the target's folder when missing and makes it
// owner-only, removes the temporary files that killed writes of the target left behind (the shared name of
// temporary_path, and unique ones of processes that no longer run), writes the bytes to a temporary file
// of this write alone beside the target ("<stem>.<pid>-<n>.tmp", created 0600 without following a link,
// flushed to disk) and renames it over the target, then flushes the folder. A kill at any moment leaves
// the old file or the new one whole, and two writers of one target never share a temporary file (the last
// rename wins). Errors, each followed by the system's error text:
//   "Could not create <label> storage directory: "
//   "Could not secure <label> storage directory: "
//   "Could not write temporary <label> file: "
//   "Could not secure temporary <label> file: "
//   "Could not replace <label> file: replace file: "
// A temporary file left by a failed write or replace is removed.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view label);

// Creates `folder` with every missing parent and makes `folder` itself (not the parents) owner-only.
// Errors: "create " + path + ": " + the system's text; "protect " + path + ": " + secure_path's text.
Result<void> create_private_dir(const std::filesystem::path& folder);

// Makes `folder` a folder of this user's alone, for files that others must not reach even where the
// folder lies in a shared place: creates it 0700 when missing (missing parents with the default mode),
// refuses a symbolic link, anything but a folder and a folder of another user, and restricts it to 0700.
// The checks and the mode change go through one descriptor opened without following a link, so a link
// swapped in meanwhile is never followed. Errors: "create " + path + ": " + the system's text; "protect " +
// path + ": not a folder of this user"; "protect " + path + ": " + the system's text.
Result<void> ensure_own_private_dir(const std::filesystem::path& folder);

// Renames `source` over `target` and flushes the folder, so that the move is on disk when it returns; the
// moved file keeps its own mode. Error: "replace file: " + the system's text.
Result<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The shared temporary name of `target`, the target with its extension replaced by "tmp", which older
// writes used and other writers of the tree still use; write_atomic removes a leftover one.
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
