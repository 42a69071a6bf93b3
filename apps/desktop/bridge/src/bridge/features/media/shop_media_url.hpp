// The addresses from which the shop's pictures and videos may be shown: exactly the catalog's own asset rule
// (https on the download host under /shop/v1/, no user, query or fragment, no encoded separators), so that a
// value that reached the shop model by any other road is never loaded by an image or a video.
//
// ShopMediaUrls is the QML singleton of module Nuvel.Desktop that offers it to the documents. Stateless; GUI
// thread, as every QML call.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace nuvel::desktop {

// The address itself when the catalog's asset rule admits it as an absolute address, else an empty text.
QString trusted_shop_media_url(const QString& address);

class ShopMediaUrls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit ShopMediaUrls(QObject* parent = nullptr);

  Q_INVOKABLE QString trusted(const QString& address) const;
};

}  // namespace nuvel::desktop
