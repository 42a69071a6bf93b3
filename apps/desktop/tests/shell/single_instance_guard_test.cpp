// The single-instance guard inside one process: the names of the namespace, the lock and the socket side
// by side in the runtime folder, a second guard that is acknowledged by the first one's server, and the stop
// rules. The launches of the real program are in tests/single_instance_test.cpp.
#include "shell/single_instance_guard.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QQmlApplicationEngine>
#include <QTest>
#include <filesystem>
#include <set>
#include <string>

#include "shell_test_application.hpp"
#include "support/unique_fd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop::shell {
namespace {

TEST(InstanceName, TheNamespaceKeepsOnlyItsSafeCharactersOfTheFirst64) {
  const QString base = QStringLiteral("Nuvel.Desktop.Activation.v1");
  const QString seventy(70, QLatin1Char('a'));
  struct Case {
    const char* name;
    QString value;
    QString expected;
  };
  const Case cases[] = {
      {"unset or empty", QString(), base},
      {"letters, a space, a slash and a digit", QStringLiteral("qa run/2"), base + ".qarun2"},
      {"dash and underscore stay", QStringLiteral("a-b_C9"), base + ".a-b_C9"},
      {"nothing that is kept", QStringLiteral(" ./\\:*?é"), base},
      {"letters beyond ASCII go", QStringLiteral("ŝtar"), base + ".tar"},
      {"70 valid characters are cut to 64", seventy, base + "." + QString(64, QLatin1Char('a'))},
      {"the cut comes before the filter", QString(63, QLatin1Char(' ')) + "xyz", base + ".x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SingleInstanceGuard::instanceName(base, c.value), c.expected) << c.name;
  }
  testing::ScopedEnv env;
  env.set("NUVEL_INSTANCE_NAMESPACE", "qa run/2");
  EXPECT_EQ(SingleInstanceGuard::instanceName(QStringLiteral("Nuvel.Desktop.SingleInstance.v1")),
            "Nuvel.Desktop.SingleInstance.v1.qarun2");
}

class SingleInstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_test_application();
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "tmp");
    env_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    env_.set("TMPDIR", (dir_ / "tmp").string());
    env_.set("NUVEL_INSTANCE_NAMESPACE", "guard test");
  }

  // A root that counts the activation requests that reach it; null when it does not load.
  static QObject* load_activation_counter(QQmlApplicationEngine& engine) {
    engine.loadData(R"(
import QtQml
QtObject {
    property int activations: 0
    function activateFromSecondInstance() { activations += 1 }
}
)");
    return engine.rootObjects().isEmpty() ? nullptr : engine.rootObjects().constFirst();
  }

  testing::TempDir dir_ = testing::TempDir::create("nuvel-guard").value();
  testing::ScopedEnv env_;
};

TEST_F(SingleInstanceGuardTest, TheFirstGuardTakesAnOwnerOnlyLockInTheRuntimeFolder) {
  const std::filesystem::path lock = dir_ / "runtime/Nuvel.Desktop.SingleInstance.v1.guardtest.lock";
  EXPECT_EQ(SingleInstanceGuard::lockFilePath().toStdString(), lock.string());
  SingleInstanceGuard guard(shell_test_application());
  EXPECT_TRUE(guard.isPrimary());
  // The socket lies beside the lock, so the two cannot name different sessions.
  EXPECT_EQ(guard.serverName().toStdString(),
            (dir_ / "runtime/Nuvel.Desktop.Activation.v1.guardtest").string());
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(SingleInstanceGuardTest, ASecondGuardIsAcknowledgedAndTheRootComesForward) {
  QQmlApplicationEngine engine;
  QObject* root = load_activation_counter(engine);
  ASSERT_NE(root, nullptr);
  SingleInstanceGuard primary(shell_test_application());
  ASSERT_TRUE(primary.isPrimary());
  ASSERT_TRUE(primary.startServer(engine));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "runtime/Nuvel.Desktop.Activation.v1.guardtest"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));

  // The server answers on its own thread while this one waits for the acknowledgement.
  const SingleInstanceGuard second(shell_test_application());
  EXPECT_FALSE(second.isPrimary());
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(SingleInstanceGuard::activatePrimary(primary.serverName()), 0);
  // The activation reaches the root through the GUI thread's queue.
  EXPECT_TRUE(QTest::qWaitFor([&] { return root->property("activations").toInt() == 2; }, 5000));
}

// The run command's look before it starts anything: it finds the running instance and brings it forward,
// and never takes its place; with nobody running it leaves the lock free.
TEST_F(SingleInstanceGuardTest, TheRunningInstanceIsAskedForwardAndNothingTakesItsPlace) {
  using Running = SingleInstanceGuard::RunningInstance;
  EXPECT_EQ(SingleInstanceGuard::activateRunningInstance(), Running::none) << "nothing ever ran";
  EXPECT_FALSE(std::filesystem::exists(SingleInstanceGuard::lockFilePath().toStdString()))
      << "the look made no lock";
  {
    const SingleInstanceGuard earlier(shell_test_application());
    ASSERT_TRUE(earlier.isPrimary());
  }
  EXPECT_EQ(SingleInstanceGuard::activateRunningInstance(), Running::none) << "the lock is left, not held";

  QQmlApplicationEngine engine;
  QObject* root = load_activation_counter(engine);
  ASSERT_NE(root, nullptr);
  SingleInstanceGuard primary(shell_test_application());
  ASSERT_TRUE(primary.isPrimary());
  EXPECT_EQ(SingleInstanceGuard::activateRunningInstance(), Running::unreachable) << "no server yet";
  ASSERT_TRUE(primary.startServer(engine));
  EXPECT_EQ(SingleInstanceGuard::activateRunningInstance(), Running::activated);
  EXPECT_TRUE(QTest::qWaitFor([&] { return root->property("activations").toInt() == 1; }, 5000));
  const SingleInstanceGuard later(shell_test_application());
  EXPECT_FALSE(later.isPrimary()) << "the primary still holds its lock";
}

TEST_F(SingleInstanceGuardTest, StopIsSafeToRepeatAndASecondServerIsNotStarted) {
  QQmlApplicationEngine engine;
  SingleInstanceGuard guard(shell_test_application());
  guard.stop();  // before any server
  ASSERT_TRUE(guard.startServer(engine));
  EXPECT_FALSE(guard.startServer(engine));
  guard.stop();
  guard.stop();
  // Stopped means stopped: nobody answers any more.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime/Nuvel.Desktop.Activation.v1.guardtest"));
}

TEST_F(SingleInstanceGuardTest, AStaleSocketBesideTheLockIsReplaced) {
  const std::filesystem::path socket = dir_ / "runtime/Nuvel.Desktop.Activation.v1.guardtest";
  {
    // What a killed primary leaves: a socket file that nobody listens on.
    const UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  QQmlApplicationEngine engine;
  SingleInstanceGuard primary(shell_test_application());
  ASSERT_TRUE(primary.startServer(engine));
  const SingleInstanceGuard second(shell_test_application());
  EXPECT_FALSE(second.isPrimary());
  EXPECT_EQ(second.exitCode(), 0);
}

// A runtime folder whose path takes `bytes` bytes, made owner-only as a session's is.
std::filesystem::path runtime_folder_of(const std::filesystem::path& root, std::size_t bytes) {
  const std::string prefix = (root / "r").string();
  std::filesystem::path folder = prefix + std::string(bytes - prefix.size(), 'd');
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

TEST_F(SingleInstanceGuardTest, ASocketPathThatQtWouldRefuseGivesWayToAShortDigestThatAnswers) {
  // "/Nuvel.Desktop.Activation.v1.guardtest" takes 38 bytes; Qt takes a path of at most 106.
  constexpr std::size_t kFullNameBytes = 38;
  struct Case {
    const char* name;
    std::size_t folder_bytes;
    std::string namespace_value;
    bool full_name;
  };
  const Case cases[] = {
      {"106 bytes keep the full name", 106 - kFullNameBytes, "guard test", true},
      {"107 bytes, which Qt refuses, take the digest", 107 - kFullNameBytes, "guard test", false},
      {"108 bytes take the digest", 108 - kFullNameBytes, "guard test", false},
      {"a long namespace takes the digest", 40, std::string(64, 'n'), false},
      {"the deepest folder the digest fits", 83, "guard test", false},
  };
  std::set<std::string> digests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = runtime_folder_of(dir_.path(), c.folder_bytes);
    ASSERT_EQ(folder.string().size(), c.folder_bytes);
    env_.set("XDG_RUNTIME_DIR", folder.string());
    env_.set("NUVEL_INSTANCE_NAMESPACE", c.namespace_value);
    const std::string path = SingleInstanceGuard::activationSocketPath().toStdString();
    EXPECT_LE(path.size(), 106U);
    if (c.full_name) {
      EXPECT_EQ(path, (folder / "Nuvel.Desktop.Activation.v1.guardtest").string());
    } else {
      const std::string name = std::filesystem::path(path).filename().string();
      EXPECT_EQ(std::filesystem::path(path).parent_path(), folder) << "beside the lock";
      EXPECT_TRUE(name.starts_with("Nuvel-")) << name;
      EXPECT_EQ(name.size(), 22U) << name;
      EXPECT_TRUE(digests.insert(name).second) << "each session and namespace has a name of its own";
    }
    // The primary listens there and a second guard of the same session still finds it.
    QQmlApplicationEngine engine;
    SingleInstanceGuard primary(shell_test_application());
    ASSERT_TRUE(primary.isPrimary());
    ASSERT_TRUE(primary.startServer(engine));
    EXPECT_EQ(primary.serverName().toStdString(), path);
    const SingleInstanceGuard second(shell_test_application());
    EXPECT_FALSE(second.isPrimary());
    EXPECT_EQ(second.exitCode(), 0);
  }
}

TEST_F(SingleInstanceGuardTest, ARuntimeFolderTooDeepEvenForTheDigestIsRefusedWithItsReason) {
  const std::filesystem::path folder = runtime_folder_of(dir_.path(), 84);
  env_.set("XDG_RUNTIME_DIR", folder.string());
  QQmlApplicationEngine engine;
  SingleInstanceGuard primary(shell_test_application());
  ASSERT_TRUE(primary.isPrimary());
  const QString name = primary.serverName();
  EXPECT_EQ(name.toUtf8().size(), 107);
  QString warning;
  const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  static QString* captured = nullptr;
  captured = &warning;
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) *captured += text;
  });
  const bool started = primary.startServer(engine);
  qInstallMessageHandler(previous);
  captured = nullptr;
  EXPECT_FALSE(started);
  EXPECT_EQ(warning.toStdString(),
            "The single-instance activation server could not listen: the runtime folder is too deep for a "
            "local socket (" +
                name.toStdString() + " takes 107 bytes, at most 106 fit)");
  primary.stop();  // nothing runs, nothing to stop
}

}  // namespace
}  // namespace nuvel::desktop::shell
