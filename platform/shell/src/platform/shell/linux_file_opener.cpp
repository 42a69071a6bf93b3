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
  // Resolved once: every later look goes to this path, never back to the given name.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(util::system_error_text(errno));
  CheckedOpenTarget target;
  target.facts.resolved = resolved;
  std::free(resolved);
  std::error_code error;
  const fs::path given = fs::absolute(path, error).lexically_normal();
  target.through_link = error || given != target.facts.resolved;
  // A path descriptor opens nothing (no device is touched, no read right is needed) and refuses a link
  // that took the resolved name's place since the resolving.
  target.pinned.reset(::open(target.facts.resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!target.pinned) {
    const int why = errno;
    if (why == ELOOP) return fail(std::string(kChangedAfterCheck));
    return fail(util::system_error_text(why));
  }
  struct stat info {};
  if (::fstat(target.pinned.get(), &info) != 0) return fail(util::system_error_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(std::string(kChangedAfterCheck));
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

bool still_names_pinned(const CheckedOpenTarget& target) {
  struct stat pinned {};
  struct stat named {};
  if (!target.pinned || ::fstat(target.pinned.get(), &pinned) != 0) return false;
  if (::lstat(target.facts.resolved.c_str(), &named) != 0 || S_ISLNK(named.st_mode)) return false;
  return pinned.st_dev == named.st_dev && pinned.st_ino == named.st_ino;
}

asio::awaitable<Result<void, OpenFailure>> FileOpener::open_checked(const CheckedOpenTarget& target) {
  if (!still_names_pinned(target))
    co_return OpenFailure{OpenFailure::Kind::not_started, 0, false, std::string(kChangedAfterCheck)};
  co_return co_await open(target.facts.resolved);
}

}  // namespace nuvel::platform::shell
