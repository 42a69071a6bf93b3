#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process/child_process.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// statfs magic numbers of the file systems that live on another machine.
constexpr std::array<unsigned long, 9> kNetworkFileSystems = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x01021997,  // 9P
    0x00C36400,  // Ceph
};

asio::awaitable<void> expire(asio::steady_timer& timer) {
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

// Keeps an opener that is running the application in the foreground until it ends, so that it is
// reaped; if the program itself ends first, it is killed with the io_context.
asio::awaitable<void> reap_when_done(process::ChildProcess child) { (void)co_await child.wait(); }

class ProgramOpener final : public FileOpener {
 public:
  ProgramOpener(fs::path program, std::vector<std::string> leading_arguments,
                std::chrono::milliseconds hand_off_limit)
      : program_(std::move(program)),
        leading_arguments_(std::move(leading_arguments)),
        hand_off_limit_(hand_off_limit) {}

  asio::awaitable<Result<void, OpenFailure>> open(fs::path path) override {
    // Absolute, so that a name beginning with "-" is never taken for an option.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    co_return co_await run((error ? path : absolute).string());
  }

  asio::awaitable<Result<void, OpenFailure>> open_url(std::string url) override {
    if (url.starts_with('-')) co_return OpenFailure{OpenFailure::Kind::not_started, 0, false, "not a URL"};
    co_return co_await run(std::move(url));
  }

 private:
  asio::awaitable<Result<void, OpenFailure>> run(std::string target) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    process::SpawnOptions options;
    options.program = program_;
    options.arguments = leading_arguments_;
    options.arguments.push_back(std::move(target));
    auto child = process::ChildProcess::spawn(executor, options);
    if (!child) co_return OpenFailure{OpenFailure::Kind::not_started, 0, false, child.error().message};
    asio::steady_timer hand_off(executor, hand_off_limit_);
    auto finished = co_await (child->wait() || expire(hand_off));
    if (finished.index() == 1) {
      asio::co_spawn(executor, reap_when_done(std::move(*child)), asio::detached);
      co_return Result<void, OpenFailure>();
    }
    const Result<process::ExitStatus>& status = std::get<0>(finished);
    if (!status) co_return OpenFailure{OpenFailure::Kind::not_started, 0, false, status.error().message};
    if (status->signalled || status->value != 0)
      co_return OpenFailure{OpenFailure::Kind::refused, status->value, status->signalled, {}};
    co_return Result<void, OpenFailure>();
  }

  fs::path program_;
  std::vector<std::string> leading_arguments_;
  std::chrono::milliseconds hand_off_limit_;
};

class MissingOpener final : public FileOpener {
 public:
  asio::awaitable<Result<void, OpenFailure>> open(fs::path) override {
    co_return OpenFailure{OpenFailure::Kind::no_opener, 0, false, {}};
  }
  asio::awaitable<Result<void, OpenFailure>> open_url(std::string) override {
    co_return OpenFailure{OpenFailure::Kind::no_opener, 0, false, {}};
  }
};

bool is_executable_file(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// The header of the pinned regular file, read through a descriptor of its own opened on the pinned one's
// /proc name (which reaches that very file, whatever its path names by now).
bool starts_like_a_program(int pinned) {
  const std::string own = "/proc/self/fd/" + std::to_string(pinned);
  const UniqueFd fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  std::array<unsigned char, 4> head{};
  const ssize_t read = ::pread(fd.get(), head.data(), head.size(), 0);
  const bool shebang = read >= 2 && head[0] == '#' && head[1] == '!';
  const bool elf = read == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  return shebang || elf;
}

// The descriptors of the files handed on to openers, each the target of its name /proc/<pid>/fd/<n>,
// which reaches that very file for any program of this user as long as the descriptor is open here. The
// most recent kHeldOpenFiles stay open; an older one is closed, after which its name no longer reaches it.
class HeldFiles {
 public:
  Result<fs::path> hold(int pinned) {
    UniqueFd copy(::fcntl(pinned, F_DUPFD_CLOEXEC, 0));
    if (!copy) return fail(util::system_error_text(errno));
    fs::path name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(copy.get());
    std::lock_guard lock(mutex_);
    if (held_.size() >= kHeldOpenFiles) held_.pop_front();
    held_.push_back(std::move(copy));
    return name;
  }

 private:
  std::mutex mutex_;
  std::deque<UniqueFd> held_;
};

// Never destroyed: a name handed on lasts as long as the process.
HeldFiles& held_files() {
  static HeldFiles* const held = new HeldFiles;
  return *held;
}

}  // namespace

void throw_exception_from_error(const OpenFailure& failure, const boost::source_location& location) {
  ::nuvel::throw_exception_from_error(fail("opening failed with code " + std::to_string(failure.code)),
                                      location);
}

std::shared_ptr<FileOpener> make_program_opener(fs::path program, std::vector<std::string> leading_arguments,
                                                std::chrono::milliseconds hand_off_limit) {
  return std::make_shared<ProgramOpener>(std::move(program), std::move(leading_arguments), hand_off_limit);
}

std::shared_ptr<FileOpener> system_file_opener() {
  if (is_executable_file(fs::path(kXdgOpenProgram))) return make_program_opener(fs::path(kXdgOpenProgram));
  if (is_executable_file(fs::path(kGioProgram))) return make_program_opener(fs::path(kGioProgram), {"open"});
  return std::make_shared<MissingOpener>();
}

Result<OpenTargetFacts> probe_open_target(const fs::path& path) {
  Result<CheckedOpenTarget> checked = check_open_target(path);
  if (!checked) return checked.error();
  return std::move(checked->facts);
}

Result<CheckedOpenTarget> check_open_target(const fs::path& path) {
  // Opened once, following links: the descriptor is what the name leads to at this moment, and every
  // later look, and the opening itself, goes through it rather than back to a name. A path descriptor
  // opens nothing (no device is touched, no read right is needed).
  CheckedOpenTarget target;
  target.pinned.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target.pinned) return fail(util::system_error_text(errno));
  // Its name as the kernel knows it, for the extension and the confirmation: every link resolved.
  std::array<char, 4096> name{};
  const std::string own = "/proc/self/fd/" + std::to_string(target.pinned.get());
  const ssize_t length = ::readlink(own.c_str(), name.data(), name.size());
  if (length <= 0) return fail(util::system_error_text(errno));
  if (static_cast<std::size_t>(length) >= name.size()) return fail(util::system_error_text(ENAMETOOLONG));
  target.facts.resolved = std::string(name.data(), static_cast<std::size_t>(length));
  std::error_code error;
  const fs::path given = fs::absolute(path, error).lexically_normal();
  target.through_link = error || given != target.facts.resolved;
  struct stat info {};
  if (::fstat(target.pinned.get(), &info) != 0) return fail(util::system_error_text(errno));
  OpenTargetFacts& facts = target.facts;
  facts.directory = S_ISDIR(info.st_mode);
  facts.regular_file = S_ISREG(info.st_mode);
  if (facts.regular_file) {
    facts.any_execute_bit = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    facts.program_header = starts_like_a_program(target.pinned.get());
  }
  struct statfs file_system {};
  if (::fstatfs(target.pinned.get(), &file_system) == 0) {
    const auto type = static_cast<unsigned long>(file_system.f_type) & 0xFFFFFFFFUL;
    for (unsigned long network : kNetworkFileSystems) facts.network_file_system |= type == network;
  }
  return target;
}

asio::awaitable<Result<void, OpenFailure>> FileOpener::open_checked(const CheckedOpenTarget& target) {
  Result<fs::path> handed = held_files().hold(target.pinned.get());
  if (!handed) co_return OpenFailure{OpenFailure::Kind::not_started, 0, false, handed.error().message};
  co_return co_await open(std::move(*handed));
}

}  // namespace nuvel::platform::shell
