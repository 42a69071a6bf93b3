#include "shell/log_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageLogger>
#include <QRegularExpression>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::desktop::shell {
namespace {

constexpr const char* kLogRelativePath = "Nuvel/logs/nuvel-desktop.log";

// Key words whose value is a secret. Beyond the usual ones: any key ending in "_token" or "-token", any
// camel-case key ending in "Token" (sessionToken, authToken; "Token" is matched case-sensitively so that a
// word that merely ends in "token" stays), and our own "Token" authorisation scheme next to "Bearer".
// Cookie headers lose their whole value, since a cookie list is separated by the ";" that ends other values.
constexpr const char* kRedactionPattern =
    R"((?i)(?:"?\b(?:password|token|[a-z0-9]+[_-]token|[a-z0-9]+(?-i:Token)|access[_-]?token|)"
    R"(refresh[_-]?token|id[_-]?token|authorization|secret|api[_-]?key)\b"?\s*[:=]\s*"?)"
    R"((?:(?:bearer|token)\s+)?[^"\s,;}\]]+)"
    R"(|"?\b(?:set-)?cookies?\b"?\s*[:=]\s*"?[^"\r\n]+)"
    R"(|\bbearer\s+[A-Za-z0-9._~+/=-]+))";

struct LogTarget {
  std::string path;
  // The folders made this user's own before the file is opened, outermost first: the log's folder, and in
  // the shared temporary folder the user's folder above it too.
  std::vector<std::string> private_folders;
};

struct LogFile {
  std::mutex mutex;
  UniqueFd fd;
  LogTarget target;  // what fd was opened for (or is to be opened for)
};

LogFile& log_file() {
  static LogFile file;
  return file;
}

const QRegularExpression& redaction_pattern() {
  static const QRegularExpression pattern(QString::fromLatin1(kRedactionPattern));
  return pattern;
}

std::string folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

LogTarget resolve_target() {
  const QString overridden = qEnvironmentVariable("NUVEL_QT_LOG_FILE");
  if (!overridden.isEmpty()) {
    std::string path = QFile::encodeName(overridden).toStdString();
    std::string folder = folder_of(path);
    return {std::move(path), {std::move(folder)}};
  }
  const QString local = qEnvironmentVariable("LOCALAPPDATA");
  if (!local.isEmpty()) {
    std::string path =
        QFile::encodeName(QDir(local).filePath(QString::fromLatin1(kLogRelativePath))).toStdString();
    std::string folder = folder_of(path);
    return {std::move(path), {std::move(folder)}};
  }
  const QString base = QDir(QDir::tempPath()).filePath(QStringLiteral("Nuvel-%1").arg(::geteuid()));
  std::string path =
      QFile::encodeName(QDir(base).filePath(QStringLiteral("logs/nuvel-desktop.log"))).toStdString();
  std::string folder = folder_of(path);
  return {std::move(path), {QFile::encodeName(base).toStdString(), std::move(folder)}};
}

// Like the runtime's log: owner-only folders, and a file opened without following a link, 0600, refused
// unless it is a regular file of this user.
UniqueFd open_log(const LogTarget& target) {
  for (const std::string& folder : target.private_folders) {
    if (!private_file::ensure_own_private_dir(folder)) return {};
  }
  Result<UniqueFd> opened = private_file::open_for_append(target.path);
  return opened ? std::move(*opened) : UniqueFd();
}

std::int64_t current_size(const UniqueFd& fd) {
  struct stat info {};
  return ::fstat(fd.get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

std::string log_line(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  json::Writer writer;
  writer.begin_object();
  writer.key("category");
  writer.string(context.category ? std::string_view(context.category) : std::string_view("qt"));
  writer.key("level");
  writer.string(logLevelName(type));
  writer.key("message");
  writer.string(redactLogMessage(message).toStdString());
  writer.key("timestamp");
  writer.string(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString());
  writer.end_object();
  std::string line = writer.take();
  line.push_back('\n');
  return line;
}

}  // namespace

const char* logLevelName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "debug";
    case QtInfoMsg:
      return "info";
    case QtWarningMsg:
      return "warning";
    case QtCriticalMsg:
      return "error";
    case QtFatalMsg:
      return "fatal";
  }
  return "unknown";
}

QString redactLogMessage(const QString& message) {
  QString redacted = message;
  redacted.replace(redaction_pattern(), QStringLiteral("[redacted]"));
  return redacted;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  LogFile& file = log_file();
  std::lock_guard lock(file.mutex);

  LogTarget target = resolve_target();
  if (target.path != file.target.path) {
    file.fd.reset();
    file.target = std::move(target);
  }

  if (!file.fd) {
    file.fd = open_log(file.target);
    if (!file.fd) return;
  }
  // Only a file this handler opened is rotated, so the ".1" file is always one it checked and restricted.
  if (current_size(file.fd) >= kLogRotateBytes) {
    file.fd.reset();
    const std::string rotated = file.target.path + ".1";
    // Unlinking a link planted at the rotated name removes the link, never what it points to.
    ::unlink(rotated.c_str());
    // A rotation that fails leaves the log in place and the next lines are appended to it: nothing is lost,
    // and a log handler has nowhere to report its own failure.
    (void)::rename(file.target.path.c_str(), rotated.c_str());
    file.fd = open_log(file.target);
    if (!file.fd) return;
  }
  // A failed write is ignored; the next message tries again.
  [[maybe_unused]] const int ignored = util::write_all(file.fd.get(), log_line(type, context, message));
}

namespace {

class CoreLogBridge final : public logging::LogSink {
 public:
  void write(logging::LogLevel level, std::string_view target, std::string_view message) noexcept override {
    try {
      const std::string category(target);
      const QByteArray text = QByteArray(message.data(), static_cast<qsizetype>(message.size()));
      QMessageLogger logger(nullptr, 0, nullptr, category.c_str());
      switch (level) {
        case logging::LogLevel::error:
          logger.critical("%s", text.constData());
          break;
        case logging::LogLevel::warn:
          logger.warning("%s", text.constData());
          break;
        case logging::LogLevel::info:
          logger.info("%s", text.constData());
          break;
        default:
          logger.debug("%s", text.constData());
          break;
      }
    } catch (...) {
      // A record that cannot be passed on is dropped, as the facade's contract asks.
    }
  }
};

}  // namespace

void installCoreLogBridge() {
  logging::install_logger(std::make_shared<CoreLogBridge>(), logging::LogLevel::info);
}

}  // namespace nuvel::desktop::shell
