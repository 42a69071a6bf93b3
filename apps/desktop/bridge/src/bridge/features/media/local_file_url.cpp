/*
 * Turns a local path in Windows or POSIX form into a file url for QML.
 */
#include "bridge/features/media/local_file_url.hpp"

namespace nuvel::desktop::media {

namespace {

// The extended-length prefix "\\?\" once its backslashes are slashes.
constexpr QStringView kExtendedLengthPrefix = u"//?/";

}  // namespace

QUrl local_file_url(const QString& path) {
  QString file = path;
  file.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Has to follow the replacement, because the prefix is compared in its slash form: \\?\C:\a.png
  // is //?/C:/a.png here and leaves C:/a.png.
  if (file.startsWith(kExtendedLengthPrefix)) file.remove(0, kExtendedLengthPrefix.size());
  if (file.isEmpty()) return {};
  return QUrl::fromLocalFile(file);
}

LocalFileUrls::LocalFileUrls(QObject* parent) : QObject(parent) {}

QUrl LocalFileUrls::fromPath(const QString& path) const { return local_file_url(path); }

}  // namespace nuvel::desktop::media
