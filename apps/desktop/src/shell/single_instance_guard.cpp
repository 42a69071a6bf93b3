#include "shell/single_instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QStandardPaths>
#include <cerrno>

#include "shell/launcher_warning.hpp"
#include "shell/root_window.hpp"
#include "support/posix_io.hpp"

namespace nuvel::desktop::shell {
namespace {

constexpr QByteArrayView kActivateRequest = "activate\n";
constexpr QByteArrayView kActivatePrefix = "activate";
constexpr QByteArrayView kAcknowledgement = "ok\n";
constexpr QByteArrayView kAcknowledgementPrefix = "ok";
// Qt refuses a local socket's path ("QLocalServer::listen: Name error") unless it leaves two bytes of the
// address spare, one more than the terminating zero needs: 106 bytes at most.
constexpr qsizetype kMaxSocketPathBytes = static_cast<qsizetype>(sizeof(sockaddr_un{}.sun_path)) - 2;
constexpr qsizetype kSocketNameDigestChars = 16;
constexpr const char* kShortSocketNamePrefix = "Nuvel-";

bool is_kept_namespace_char(QChar c) {
  const char16_t u = c.unicode();
  return u == u'-' || u == u'_' || (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') ||
         (u >= u'a' && u <= u'z');
}

// The lock and the socket sit in one folder, so that they always name the same session: the user's runtime
// folder, which is theirs alone (0700), so no other user can hold or block either name.
QString runtime_folder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

QString system_text(int error_number) {
  return QString::fromStdString(util::system_error_text(error_number));
}

enum class Activation { acknowledged, not_connected, not_acknowledged };

// How long the second instance waits for the acknowledgement. A development build's tests of the answered
// path stretch it (NUVEL_TEST_ACTIVATION_REPLY_MS): a primary that is busy drawing its first frames and
// starting its runtime on a loaded machine can take longer than a user's window, and the wait ends when the
// reply arrives, so a longer one only costs time when nothing answers.
int activation_reply_timeout_ms() {
#if defined(NUVEL_TEST_SWITCHES)
  bool ok = false;
  const int stretched = qEnvironmentVariableIntValue("NUVEL_TEST_ACTIVATION_REPLY_MS", &ok);
  if (ok && stretched > 0) return stretched;
#endif
  return kActivationReplyTimeoutMs;
}

// The request to the primary, which it acknowledges once the call of its root is queued; a failure is
// logged as a warning.
Activation request_activation(const QString& server_name) {
  QLocalSocket socket;
  socket.connectToServer(server_name, QIODevice::ReadWrite);
  if (!socket.waitForConnected(kActivationConnectTimeoutMs)) {
    qWarning().noquote() << "Single-instance activation could not connect:" << socket.errorString();
    return Activation::not_connected;
  }
  socket.write(kActivateRequest.data(), kActivateRequest.size());
  socket.flush();
  socket.waitForReadyRead(activation_reply_timeout_ms());
  const QByteArray reply = socket.readAll();
  if (reply.startsWith(kAcknowledgementPrefix)) return Activation::acknowledged;
  qWarning().noquote() << "Single-instance activation received no acknowledgement:" << socket.errorString()
                       << QString::fromLatin1(reply.toHex());
  return Activation::not_acknowledged;
}

// The server thread's handling of one socket's bytes: each chunk one read returns is judged on its own.
void answer_request(QLocalSocket* socket, QCoreApplication* application,
                    const QPointer<QQmlApplicationEngine>& engine) {
  const QByteArray bytes = socket->readAll();
  if (!bytes.startsWith(kActivatePrefix)) return;
  qInfo() << "Single-instance activation request received";
  QMetaObject::invokeMethod(
      application,
      [engine] {
        if (engine) invokeRootMethod(*engine, "activateFromSecondInstance");
      },
      Qt::QueuedConnection);
  // The reply goes out once the request is queued, before the window is actually brought forward.
  socket->write(kAcknowledgement.data(), kAcknowledgement.size());
  socket->flush();
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(QCoreApplication& application)
    : application_(&application), server_name_(activationSocketPath()) {
  const QString path = lockFilePath();
  QString failure;
  if (path.isEmpty()) {
    failure = QStringLiteral("Could not create the single-instance lock: there is no private runtime folder");
  } else {
    const QByteArray native = QFile::encodeName(path);
    // Never through a symbolic link, and never handed on to a child the program starts.
    lock_.reset(::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) {
      failure =
          QStringLiteral("Could not create the single-instance lock %1: %2").arg(path, system_text(errno));
    } else if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      primary_ = true;
      return;
    } else if (errno != EWOULDBLOCK) {
      failure =
          QStringLiteral("Could not take the single-instance lock %1: %2").arg(path, system_text(errno));
    }
  }
  if (!failure.isEmpty()) {
    // No box: an unattended start must end, and the log says why.
    lock_.reset();
    qCritical().noquote() << failure;
    exit_code_ = 1;
    return;
  }
  // Held by another process: that is the instance already running.
  lock_.reset();
  exit_code_ = activatePrimary(server_name_);
}

SingleInstanceGuard::~SingleInstanceGuard() { stop(); }

QString SingleInstanceGuard::instanceName(const QString& base) {
  return instanceName(base, qEnvironmentVariable(kInstanceNamespaceVariable));
}

QString SingleInstanceGuard::instanceName(const QString& base, const QString& namespace_value) {
  // The cut comes before the filter, so at most 64 characters survive however many valid ones follow.
  QString suffix;
  for (const QChar c : namespace_value.left(kMaxInstanceNamespaceChars)) {
    if (is_kept_namespace_char(c)) suffix.append(c);
  }
  return suffix.isEmpty() ? base : base + QLatin1Char('.') + suffix;
}

QString SingleInstanceGuard::lockFilePath() {
  const QString folder = runtime_folder();
  if (folder.isEmpty()) return {};
  return folder + QLatin1Char('/') + instanceName(QString::fromLatin1(kSingleInstanceLockBase)) +
         QStringLiteral(".lock");
}

QString SingleInstanceGuard::activationSocketPath() {
  const QString folder = runtime_folder();
  if (folder.isEmpty()) return {};
  const QString path = folder + QLatin1Char('/') + instanceName(QString::fromLatin1(kActivationServerBase));
  const QByteArray native = QFile::encodeName(path);
  if (native.size() <= kMaxSocketPathBytes) return path;
  // A deep runtime folder, or a long namespace, would not fit a socket address: a digest of the full path
  // stands in for the name, the same in every process of the session and namespace, and short enough for
  // a runtime folder of up to 83 bytes.
  const QByteArray digest = QCryptographicHash::hash(native, QCryptographicHash::Sha256);
  return folder + QLatin1Char('/') + QString::fromLatin1(kShortSocketNamePrefix) +
         QString::fromLatin1(digest.toHex().left(kSocketNameDigestChars));
}

int SingleInstanceGuard::activatePrimary(const QString& server_name) {
  switch (request_activation(server_name)) {
    case Activation::acknowledged:
      return 0;
    case Activation::not_connected:
      showLauncherWarning(QStringLiteral("Nuvel is already running but could not be activated."));
      return 1;
    case Activation::not_acknowledged:
      showLauncherWarning(
          QStringLiteral("Nuvel is running but did not respond. Close it from the tray and try again."));
      return 1;
  }
  return 1;
}

SingleInstanceGuard::RunningInstance SingleInstanceGuard::activateRunningInstance() {
  const QString path = lockFilePath();
  if (path.isEmpty()) return RunningInstance::none;
  // Never created: nothing ever ran here. Opened without creating it, so the look leaves nothing behind.
  const UniqueFd lock(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock) return RunningInstance::none;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return RunningInstance::none;  // released as it closes
  if (errno != EWOULDBLOCK) return RunningInstance::none;
  return request_activation(activationSocketPath()) == Activation::acknowledged
             ? RunningInstance::activated
             : RunningInstance::unreachable;
}

bool SingleInstanceGuard::startServer(QQmlApplicationEngine& engine) {
  if (!primary_ || server_running_) return false;
  if (const qsizetype bytes = QFile::encodeName(server_name_).size(); bytes > kMaxSocketPathBytes) {
    qWarning().noquote() << QStringLiteral(
                                "The single-instance activation server could not listen: the runtime folder "
                                "is too deep for a local socket (%1 takes %2 bytes, at most %3 fit)")
                                .arg(server_name_)
                                .arg(bytes)
                                .arg(kMaxSocketPathBytes);
    return false;
  }
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  server->moveToThread(&server_thread_);
  QObject::connect(&server_thread_, &QThread::finished, server, &QObject::deleteLater);
  QCoreApplication* application = application_;
  const QPointer<QQmlApplicationEngine> engine_ref(&engine);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, application, engine_ref] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, application, engine_ref] {
        answer_request(socket, application, engine_ref);
      });
      if (socket->bytesAvailable() > 0) answer_request(socket, application, engine_ref);
    }
  });
  server_ = server;
  server_thread_.start();
  server_running_ = true;

  bool listening = false;
  QString error;
  const QString name = server_name_;
  QMetaObject::invokeMethod(
      server,
      [server, name, &listening, &error] {
        // A socket left by a primary that was killed would otherwise refuse the name. Whatever holds the
        // name is ours to replace: only the holder of the lock beside it gets here.
        QLocalServer::removeServer(name);
        listening = server->listen(name);
        if (!listening) error = server->errorString();
      },
      Qt::BlockingQueuedConnection);
  if (listening) return true;
  qWarning().noquote()
      << QStringLiteral("The single-instance activation server could not listen: %1").arg(error);
  stop();
  return false;
}

void SingleInstanceGuard::stop() {
  if (!server_running_) return;
  QLocalServer* server = server_;
  QMetaObject::invokeMethod(
      server, [server] { server->close(); }, Qt::BlockingQueuedConnection);
  server_thread_.quit();
  server_thread_.wait();
  server_ = nullptr;
  server_running_ = false;
}

}  // namespace nuvel::desktop::shell
