#include "shell/log_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageLogger>
#include <QRegularExpression>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::desktop::shell {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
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

struct LogFile {
  std::mutex mutex;
  UniqueFd fd;
  std::string path;  // the path fd was opened for (or is to be opened for)
  bool private_place = false;
};

LogFile& log_file() {
  static LogFile file;
  return file;
}

const QRegularExpression& redaction_pattern() {
  static const QRegularExpression pattern(QString::fromLatin1(kRedactionPattern));
  return pattern;
}

struct LogTarget {
  std::string path;
  // True when the log falls back to the shared temporary folder: then its folders and the file must be
  // private to this user.
  bool private_place = false;
};

LogTarget resolve_target() {
  const QString overridden = qEnvironmentVariable("NUVEL_QT_LOG_FILE");
  if (!overridden.isEmpty()) return {QFile::encodeName(overridden).toStdString(), false};
  const QString local = qEnvironmentVariable("LOCALAPPDATA");
  if (!local.isEmpty()) {
    return {QFile::encodeName(QDir(local).filePath(QString::fromLatin1(kLogRelativePath))).toStdString(),
            false};
  }
  const QString base = QDir(QDir::tempPath()).filePath(QStringLiteral("Nuvel-%1").arg(::geteuid()));
  return {QFile::encodeName(QDir(base).filePath(QStringLiteral("logs/nuvel-desktop.log"))).toStdString(),
          true};
}

std::int64_t current_size(const LogFile& file) {
  struct stat info {};
  if (file.fd) return ::fstat(file.fd.get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  return ::stat(file.path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

// A folder of this user's own, mode 0700, that is not a symbolic link; created when missing.
bool ensure_private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 07777) != kPrivateFolderMode && ::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
    return false;
  }
  return true;
}

UniqueFd open_private(const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path logs = file.parent_path();
  if (!ensure_private_folder(logs.parent_path().string()) || !ensure_private_folder(logs.string())) return {};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), kPrivateFileMode) != 0) return {};
  return fd;
}

UniqueFd open_plain(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  // The folder's default rights (the umask) apply: the log is not a private file here.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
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
  if (target.path != file.path) {
    file.fd.reset();
    file.path = std::move(target.path);
    file.private_place = target.private_place;
  }

  if (current_size(file) >= kLogRotateBytes) {
    file.fd.reset();
    const std::string rotated = file.path + ".1";
    ::unlink(rotated.c_str());
    // A rotation that fails leaves the log in place and the next lines are appended to it: nothing is lost,
    // and a log handler has nowhere to report its own failure.
    (void)::rename(file.path.c_str(), rotated.c_str());
  }

  if (!file.fd) {
    file.fd = file.private_place ? open_private(file.path) : open_plain(file.path);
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
