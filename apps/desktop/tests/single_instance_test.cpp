// Launches of the real program in one instance namespace on the private test display: a second start
// brings the first forward and exits 0; the activation socket answers "activate" only; lock and socket sit
// together in the runtime folder, so another runtime folder is another session and nothing in the shared
// temporary folder matters; a killed primary leaves nothing that blocks the next start; a second start
// that cannot reach the primary tells the user in a box and exits 1; and a lock that cannot be made or a
// socket that cannot listen is logged and ends the start with 1 at once, with no box that waits for a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop_run.hpp"
#include "support/unique_fd.hpp"
#include "testing/x11_test_scene.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::nuvel::testing::ChildOptions;
using ::nuvel::testing::ChildProcess;
using ::nuvel::testing::ExitStatus;

constexpr const char* kNamespace = "qa run/2";

struct InstanceRun : DesktopRun {
  fs::path socket_path() const { return runtime_dir() / "Nuvel.Desktop.Activation.v1.qarun2"; }
  // Where the socket of an earlier build lay, shared by every user of the machine.
  fs::path shared_socket_path() const { return temp_dir() / "Nuvel.Desktop.Activation.v1.qarun2"; }
  fs::path lock_path() const { return runtime_dir() / "Nuvel.Desktop.SingleInstance.v1.qarun2.lock"; }
  ChildOptions desktop() const {
    ChildOptions options = this->options(::nuvel::testing::build_paths::kDesktopProgram);
    options.environment["NUVEL_INSTANCE_NAMESPACE"] = kNamespace;
    return options;
  }
  int count(const std::string& level, const std::string& message_start) const {
    int found = 0;
    for (const LogLine& line : log())
      if (line.level == level && line.message.rfind(message_start, 0) == 0) ++found;
    return found;
  }
};

UniqueFd connect_to(const fs::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return {};
  return socket;
}

// What arrives on the socket within `timeout`, up to a small amount.
std::string read_within(const UniqueFd& socket, std::chrono::milliseconds timeout) {
  pollfd wanted{socket.get(), POLLIN, 0};
  if (::poll(&wanted, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buffer[64];
  const ssize_t got = ::recv(socket.get(), buffer, sizeof(buffer), 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = ::nuvel::testing::x11_scene::missing_display_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(SingleInstanceTest, ASecondStartBringsTheFirstForwardAndTheSocketAnswersOnlyActivate) {
  InstanceRun run;
  auto primary = ChildProcess::start(run.desktop()).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> window = display.wait_for_window(primary);
  ASSERT_TRUE(window);

  // The names carry the namespace; the lock is the user's alone.
  struct stat info {};
  ASSERT_EQ(::stat(run.socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  ASSERT_EQ(::stat(run.lock_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  auto second = ChildProcess::start(run.desktop()).value();
  EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(second);
  // The primary logs the request before it acknowledges it.
  EXPECT_EQ(run.count("info", "Single-instance activation request received"), 1);

  // A client that does not ask to activate gets nothing; one that does, even without a line feed, gets "ok".
  const UniqueFd bogus = connect_to(run.socket_path());
  ASSERT_TRUE(bogus);
  ASSERT_EQ(::send(bogus.get(), "bogus\n", 6, MSG_NOSIGNAL), 6);
  const UniqueFd asking = connect_to(run.socket_path());
  ASSERT_TRUE(asking);
  ASSERT_EQ(::send(asking.get(), "activate", 8, MSG_NOSIGNAL), 8);
  EXPECT_EQ(read_within(asking, 10s), "ok\n");
  EXPECT_EQ(read_within(bogus, 300ms), "");
  EXPECT_EQ(run.count("info", "Single-instance activation request received"), 2);

  // The primary goes on and still ends through its window.
  EXPECT_FALSE(primary.wait_exit(0ms));
  display.request_close(*window);
  EXPECT_EQ(primary.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(primary);
}

// Qt takes a socket path of at most 106 bytes; a runtime folder that puts the full name at 107 bytes or
// more gets the short name with the digest beside the lock, and the program still starts and is found.
TEST_F(SingleInstanceTest, ARuntimeFolderTooLongForTheFullSocketNameStillStartsAndIsFound) {
  InstanceRun run;
  // "/Nuvel.Desktop.Activation.v1.qarun2" takes 35 bytes.
  const std::string prefix = (run.home / "deep-").string();
  const fs::path deep = prefix + std::string(107 - 35 - prefix.size(), 'd');
  ASSERT_EQ((deep / "Nuvel.Desktop.Activation.v1.qarun2").string().size(), 107U);
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  ChildOptions options = run.desktop();
  options.environment["XDG_RUNTIME_DIR"] = deep.string();

  auto primary = ChildProcess::start(options).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> window = display.wait_for_window(primary);
  ASSERT_TRUE(window) << "the primary did not start";
  std::optional<fs::path> socket;
  for (const fs::directory_entry& entry : fs::directory_iterator(deep)) {
    if (entry.is_socket()) socket = entry.path();
  }
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->filename().string().starts_with("Nuvel-")) << *socket;
  EXPECT_LE(socket->string().size(), 106U);
  EXPECT_TRUE(fs::exists(deep / "Nuvel.Desktop.SingleInstance.v1.qarun2.lock"));

  auto second = ChildProcess::start(options).value();
  EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(second);
  EXPECT_EQ(run.count("info", "Single-instance activation request received"), 1);
  display.request_close(*window);
  EXPECT_EQ(primary.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(primary);
}

TEST_F(SingleInstanceTest, InstancesOfOtherNamespacesRunSideBySide) {
  InstanceRun run;
  auto first = ChildProcess::start(run.desktop()).value();
  ChildOptions other = run.desktop();
  other.environment["NUVEL_INSTANCE_NAMESPACE"] = "other";
  auto second = ChildProcess::start(other).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> first_window = display.wait_for_window(first);
  const std::optional<xcb_window_t> second_window = display.wait_for_window(second);
  ASSERT_TRUE(first_window);
  ASSERT_TRUE(second_window);
  EXPECT_TRUE(fs::exists(run.runtime_dir() / "Nuvel.Desktop.Activation.v1.other"));
  display.request_close(*first_window);
  display.request_close(*second_window);
  EXPECT_EQ(first.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(first);
  EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(second);
}

TEST_F(SingleInstanceTest, AfterThePrimaryIsKilledANewStartIsThePrimary) {
  InstanceRun run;
  {
    auto killed = ChildProcess::start(run.desktop()).value();
    DisplayConnection display;
    ASSERT_TRUE(display.wait_for_window(killed));
    killed.send_signal(SIGKILL);
    ASSERT_EQ(killed.wait_exit(kStartTimeout), ExitStatus::killed_by(SIGKILL));
  }
  // The lock file and the socket are still there; neither blocks.
  EXPECT_TRUE(fs::exists(run.lock_path()));
  EXPECT_TRUE(fs::exists(run.socket_path()));

  auto next = ChildProcess::start(run.desktop()).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> window = display.wait_for_window(next);
  ASSERT_TRUE(window);
  const UniqueFd asking = connect_to(run.socket_path());
  ASSERT_TRUE(asking);
  ASSERT_EQ(::send(asking.get(), "activate\n", 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(read_within(asking, 10s), "ok\n");
  display.request_close(*window);
  EXPECT_EQ(next.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(next);
}

// A stand-in for a primary that holds the lock, with an activation socket that answers as told (or none).
class StuckPrimary {
 public:
  StuckPrimary(const InstanceRun& run, std::optional<std::string> reply) {
    lock_.reset(::open(run.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    if (!reply) return;
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    run.socket_path().string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    server_ = std::thread([this, reply = *reply] {
      const UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
      if (!client) return;
      char buffer[64];
      if (::recv(client.get(), buffer, sizeof(buffer), 0) > 0) {
        received_ = true;
        if (!reply.empty()) (void)::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      // Held open until the client gives up.
      while (::recv(client.get(), buffer, sizeof(buffer), 0) > 0) {
      }
    });
  }
  ~StuckPrimary() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }
  bool received() const { return received_; }

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::thread server_;
  std::atomic<bool> received_ = false;
};

TEST_F(SingleInstanceTest, ASecondStartThatGetsNoAcknowledgementTellsTheUserAndExitsOne) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nullopt: nothing listens
    std::string warning;               // the start of the logged warning
    std::string hex;                   // the received bytes at the end of the warning
  };
  const Case cases[] = {
      {"nothing listens", std::nullopt, "Single-instance activation could not connect: ", ""},
      {"the socket answers no", std::string("no\n"),
       "Single-instance activation received no acknowledgement: ", " 6e6f0a"},
      {"the socket stays silent", std::string(),
       "Single-instance activation received no acknowledgement: ", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceRun run;
    StuckPrimary primary(run, c.reply);
    // The user's own window for the acknowledgement: a primary that stays silent is given up on after it.
    ChildOptions options = run.desktop();
    options.environment["NUVEL_TEST_ACTIVATION_REPLY_MS"] = std::nullopt;
    auto second = ChildProcess::start(options).value();
    DisplayConnection display;
    EXPECT_TRUE(close_launcher_warning(display, second));
    EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(1)) << run.ending_of(second);
    EXPECT_EQ(primary.received(), c.reply.has_value());
    bool found = false;
    std::string warnings;
    for (const LogLine& line : run.log()) {
      if (line.level == "warning") warnings += line.message + "\n";
      if (line.level != "warning" || line.message.rfind(c.warning, 0) != 0) continue;
      found = true;
      EXPECT_TRUE(line.message.ends_with(c.hex)) << line.message;
    }
    EXPECT_TRUE(found) << "no warning " << c.warning << " among:\n" << warnings;
  }
}

// No user closes anything here: a box would hold the start until the time-out.
TEST_F(SingleInstanceTest, ALockThatCannotBeMadeIsLoggedAndEndsTheStartWithOneWithoutABox) {
  InstanceRun run;
  fs::create_directories(run.lock_path());  // a folder where the lock file belongs
  auto desktop = ChildProcess::start(run.desktop()).value();
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::exited(1)) << run.ending_of(desktop);
  EXPECT_EQ(run.count("error", "Could not create the single-instance lock " + run.lock_path().string() +
                                   ": Is a directory"),
            1);
}

TEST_F(SingleInstanceTest, AnActivationServerThatCannotListenIsLoggedAndEndsTheStartWithOneWithoutABox) {
  InstanceRun run;
  fs::create_directories(run.socket_path() / "held");  // a folder, not empty, where the socket belongs
  auto desktop = ChildProcess::start(run.desktop()).value();
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::exited(1)) << run.ending_of(desktop);
  EXPECT_EQ(run.count("warning", "The single-instance activation server could not listen: "), 1);
}

// Two runtime folders are two sessions: each copy is the primary of its own, and the second to start
// leaves the first one's socket alone, so each still answers a start of its own session.
TEST_F(SingleInstanceTest, CopiesWithOtherRuntimeFoldersEachKeepTheirOwnSocket) {
  InstanceRun first_run;
  InstanceRun second_run;
  ChildOptions second_options = second_run.desktop();
  // The temporary folder is shared, as it is on a machine.
  second_options.environment["TMPDIR"] = first_run.temp_dir().string();
  auto first = ChildProcess::start(first_run.desktop()).value();
  DisplayConnection display;
  const std::optional<xcb_window_t> first_window = display.wait_for_window(first);
  ASSERT_TRUE(first_window);
  auto second = ChildProcess::start(second_options).value();
  const std::optional<xcb_window_t> second_window = display.wait_for_window(second);
  ASSERT_TRUE(second_window);

  for (InstanceRun* run : {&first_run, &second_run}) {
    const UniqueFd asking = connect_to(run->socket_path());
    ASSERT_TRUE(asking);
    ASSERT_EQ(::send(asking.get(), "activate\n", 9, MSG_NOSIGNAL), 9);
    EXPECT_EQ(read_within(asking, 10s), "ok\n");
    EXPECT_EQ(run->count("info", "Single-instance activation request received"), 1);
  }
  // A third start in the first session is acknowledged by its own primary.
  auto third = ChildProcess::start(first_run.desktop()).value();
  EXPECT_EQ(third.wait_exit(kStartTimeout), ExitStatus::exited(0)) << first_run.ending_of(third);
  EXPECT_EQ(first_run.count("info", "Single-instance activation request received"), 2);
  EXPECT_FALSE(fs::exists(first_run.shared_socket_path()));

  display.request_close(*first_window);
  display.request_close(*second_window);
  EXPECT_EQ(first.wait_exit(kStartTimeout), ExitStatus::exited(0)) << first_run.ending_of(first);
  EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(0)) << second_run.ending_of(second);
}

// What another user leaves in the shared temporary folder under the socket's old name (here a folder and
// a listening socket, handed to nobody) is neither used, replaced nor an obstacle.
TEST_F(SingleInstanceTest, AnotherUsersSocketInTheSharedTemporaryFolderDoesNotMatter) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "a listening socket" : "a folder");
    InstanceRun run;
    UniqueFd foreign;
    if (listening) {
      foreign.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      run.shared_socket_path().string().copy(address.sun_path, sizeof(address.sun_path) - 1);
      ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      ASSERT_EQ(::listen(foreign.get(), 4), 0);
    } else {
      fs::create_directories(run.shared_socket_path());
    }
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(run.shared_socket_path().c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(run.shared_socket_path().c_str(), &before), 0);

    auto primary = ChildProcess::start(run.desktop()).value();
    DisplayConnection display;
    const std::optional<xcb_window_t> window = display.wait_for_window(primary);
    ASSERT_TRUE(window);
    auto second = ChildProcess::start(run.desktop()).value();
    EXPECT_EQ(second.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(second);
    EXPECT_EQ(run.count("info", "Single-instance activation request received"), 1);

    struct stat after {};
    ASSERT_EQ(::lstat(run.shared_socket_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (listening) {
      // Nobody connected to it.
      pollfd pending{foreign.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&pending, 1, 0), 0);
    }
    display.request_close(*window);
    EXPECT_EQ(primary.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(primary);
  }
}

}  // namespace
}  // namespace nuvel::desktop
