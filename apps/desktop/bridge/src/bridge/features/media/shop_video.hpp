// A video of the shop catalog as a player may show it: given the catalog address (`address`), it fetches the
// video through the shop's capped fetch (the catalog's asset rule, 32 MiB at most) into a private file of
// the shop media folder and offers that file's url (`file`), which a VideoBackground plays. A player is
// never handed the address itself. The file belongs to this object: it is deleted when the address changes
// or the object goes, and a refused or abandoned fetch leaves none.
//
// ShopVideo is the QML element of module Nuvel.Desktop. GUI thread; the fetch runs on the desktop's runtime
// (shop_media_fetch.hpp) and its outcome comes back through the GUI thread's event queue.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <memory>

#include "support/result.hpp"

namespace nuvel::desktop::media {

class MediaWork;

class ShopVideo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The catalog address of the video; an address the catalog's asset rule refuses is not fetched.
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
  // The fetched file's url, empty until it is there (and when nothing could be fetched).
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)
  // True while the fetch runs.
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  // Why the last fetch gave no file; empty otherwise.
  Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

 public:
  explicit ShopVideo(QObject* parent = nullptr);
  ShopVideo(const ShopVideo&) = delete;
  ShopVideo& operator=(const ShopVideo&) = delete;
  ~ShopVideo() override;

  QString address() const { return address_; }
  void setAddress(const QString& address);
  QUrl file() const { return file_; }
  bool loading() const { return work_ != nullptr; }
  QString errorString() const { return error_; }

 signals:
  void addressChanged();
  void fileChanged();
  void loadingChanged();
  void errorStringChanged();

 private:
  struct Link;

  void start();
  // Drops the fetch in flight and the file of the previous address.
  void release();
  void finish(const std::filesystem::path& path, const QString& error);
  // Hands a fetch's outcome to the GUI thread; a file that its object no longer takes is deleted there.
  static void deliver(const std::shared_ptr<Link>& link, Result<std::filesystem::path> outcome);

  QString address_;
  QUrl file_;
  std::filesystem::path path_;
  QString error_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<media::MediaWork> work_;
};

}  // namespace nuvel::desktop::media
