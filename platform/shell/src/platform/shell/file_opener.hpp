// Opening a file or folder with the user's default application, as the Windows shell's "open" verb does,
// and the facts about a path that decide whether opening it could run a program.
//
// The Linux opener runs xdg-open (xdg-utils) or, without it, `gio open` (GLib), found by absolute path,
// with the path as one argument (made absolute first, so it can never read as an option), or the URL as
// one argument (a URL begins with its scheme, never with "-"). It waits for
// the opener program to hand the path over: exit code 0 is accepted, any other code is the opener's
// error code. An opener still running after kOpenerHandOffLimit is running the application itself in the
// foreground (xdg-open without a desktop environment does that): the request counts as accepted, and the
// program is left running and reaped when it ends.
//
// What is checked is what is handed over: check_open_target resolves the path once, pins what it resolves
// to by a descriptor opened without following a link there, and reads the facts through that descriptor;
// open_checked hands the opener the resolved path only while it still names the pinned file. So a name
// that is switched between a document and a link to a program after the check (during a confirmation, for
// one) opens neither unchecked: a link seen by the check is opened as its target, which was checked, and
// a replaced file is not opened at all. The opener program is an outside program that takes a path, so
// the last look is just before it starts; a descriptor path (/proc/self/fd/N) would pin it further but
// reaches the application as a name without its extension (the wrong handler, a window titled "5") and
// stops working once the descriptor is closed, which a document that is saved or reloaded later needs.
//
// Threading: open() is started on the agent thread's io_context and completes there; it never blocks
// the thread (the opener runs in a child process). check_open_target and probe_open_target read the file
// system and may block briefly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::shell {

inline constexpr std::chrono::milliseconds kOpenerHandOffLimit{5'000};

inline constexpr std::string_view kXdgOpenProgram = "/usr/bin/xdg-open";
inline constexpr std::string_view kGioProgram = "/usr/bin/gio";

// Why an opening failed.
struct OpenFailure {
  enum class Kind {
    no_opener,    // no opener program is installed
    not_started,  // the opener program could not be started
    refused,      // the opener program ended with a non-zero code or a signal
  };
  Kind kind = Kind::refused;
  int code = 0;  // the exit code (refused), or the signal number when `signalled`
  bool signalled = false;
  std::string detail;  // the system's text (not_started)
};

// Reached only when code asks for the value of a failed opening, which is a programming fault.
[[noreturn]] void throw_exception_from_error(const OpenFailure& failure,
                                             const boost::source_location& location);

struct CheckedOpenTarget;

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Asks the default application to open the path (a file or a folder that exists).
  virtual boost::asio::awaitable<Result<void, OpenFailure>> open(std::filesystem::path path) = 0;
  // Opens the checked target's resolved path while it still names the pinned file; otherwise fails
  // (not_started, "the file changed after it was checked") without starting anything.
  virtual boost::asio::awaitable<Result<void, OpenFailure>> open_checked(const CheckedOpenTarget& target);
  // Asks the default browser to open an absolute http(s) URL, passed on as it is.
  virtual boost::asio::awaitable<Result<void, OpenFailure>> open_url(std::string url) = 0;
};

// The opener of this machine: xdg-open, else `gio open`, else one that fails with no_opener.
std::shared_ptr<FileOpener> system_file_opener();
// `program` (absolute) with `leading_arguments` before the path: {"open"} for gio, none for xdg-open or a
// stand-in program of the tests.
std::shared_ptr<FileOpener> make_program_opener(
    std::filesystem::path program, std::vector<std::string> leading_arguments = {},
    std::chrono::milliseconds hand_off_limit = kOpenerHandOffLimit);

// What the file system says about a path that is about to be opened; links followed.
struct OpenTargetFacts {
  std::filesystem::path resolved;  // the path with every link resolved (as given when it cannot be)
  bool directory = false;
  bool regular_file = false;
  bool any_execute_bit = false;      // a regular file that someone may execute
  bool program_header = false;       // begins with "#!" or the ELF magic
  bool network_file_system = false;  // on NFS, SMB/CIFS, AFS, Coda, 9P or Ceph
};
// The facts, or the system's error text when the path's metadata cannot be read.
Result<OpenTargetFacts> probe_open_target(const std::filesystem::path& path);

// A path checked for opening, and what was checked, held open.
struct CheckedOpenTarget {
  OpenTargetFacts facts;      // facts.resolved is the path every link of the given one leads to
  UniqueFd pinned;            // what facts.resolved named when checked, opened without following a link
  bool through_link = false;  // the given path differs from its resolved form: a link led elsewhere
};
inline constexpr std::string_view kChangedAfterCheck = "the file changed after it was checked";
// Resolves the path once and reads its facts through the pinned descriptor. Errors: the system's text
// when the path does not lead to anything, kChangedAfterCheck when what it led to was replaced by a link
// between the resolving and the pinning.
Result<CheckedOpenTarget> check_open_target(const std::filesystem::path& path);
// Whether the resolved path names the pinned file still (same device and inode, reached without a link).
bool still_names_pinned(const CheckedOpenTarget& target);

}  // namespace nuvel::platform::shell
