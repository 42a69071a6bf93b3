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
// What is checked is what is opened: check_open_target opens the path once, following its links, as a
// path descriptor, and reads every fact through that descriptor; open_checked hands the opener a name of
// that very descriptor, /proc/<pid>/fd/<n> (the descriptor held open by this process), never the path
// again. So a name that is switched between a document and a program (or a link to one) while the file is
// checked, while the user is asked, or while the opener program starts, opens the file that was checked
// or nothing. The opener is an outside program that takes a name, and a path name would be looked up
// again by it (and by the application it starts) at a moment of its own, after every check of ours. The
// price: the application sees the descriptor's name rather than the file's (its handler is chosen by
// the file's content; a window may be titled by the number), and the name reaches the file only while
// the descriptor stays open: those of the last kHeldOpenFiles files handed on stay open (the oldest is
// closed when one more comes), for as long as this process runs.
//
// Threading: open() is started on the agent thread's io_context and completes there; it never blocks
// the thread (the opener runs in a child process). check_open_target and probe_open_target read the file
// system and may block briefly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::shell {

inline constexpr std::chrono::milliseconds kOpenerHandOffLimit{5'000};
inline constexpr std::size_t kHeldOpenFiles = 64;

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
  // Opens the checked target itself: open() with the name /proc/<pid>/fd/<n> of a copy of its pinned
  // descriptor, kept open here. Fails (not_started, the system's text) when no copy can be made.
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
  OpenTargetFacts facts;      // facts.resolved is the pinned file's own name, every link resolved
  UniqueFd pinned;            // what the path led to when checked: a path descriptor (O_PATH)
  bool through_link = false;  // the given path differs from its resolved form: a link led elsewhere
};
// Opens the path once (links followed) and reads its facts through the pinned descriptor. Error: the
// system's text when the path does not lead to anything.
Result<CheckedOpenTarget> check_open_target(const std::filesystem::path& path);

}  // namespace nuvel::platform::shell
