// Urls of local picture and video files for the QML documents. The controller reports such files by path,
// often in Windows form (backslashes, the extended-length prefix "\\?\"); a url made by splicing text in
// front of a path breaks on "#", "?" and "%" in a file name and on POSIX paths, so the url is built by
// QUrl::fromLocalFile, which escapes them.
//
// LocalFileUrls is the QML singleton of module Nuvel.Desktop that offers it to the documents. Stateless; GUI
// thread, as every QML call.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUrl>

namespace nuvel::desktop::media {

// Backslashes become "/", a leading extended-length prefix is dropped, and the rest is the file's path:
// C:\x\y.png gives file:///C:/x/y.png, /home/u/a#b.png gives file:///home/u/a%23b.png. An empty path (or
// one that is only the prefix) gives an empty url.
QUrl local_file_url(const QString& path);

class LocalFileUrls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit LocalFileUrls(QObject* parent = nullptr);

  Q_INVOKABLE QUrl fromPath(const QString& path) const;
};

}  // namespace nuvel::desktop::media
