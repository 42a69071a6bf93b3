// The addresses from which the shop's pictures and videos may be shown: exactly the catalog's own asset rule
// (https on the download host under /shop/v1/, no user, query or fragment, no encoded separators), so that a
// value that reached the shop model by any other road is never fetched. Nothing of the catalog is loaded by
// an Image or a player from its address: a picture is shown through the engine's image provider "shop"
// (image(), shop_image_provider.hpp), a video from the file a ShopVideo fetched it into (shop_video.hpp),
// both through the shop's capped fetch.
//
// ShopMediaUrls is the QML singleton of module Nuvel.Desktop that offers it to the documents; making it for
// an engine gives that engine the image provider, so every document that asks for a picture url finds it.
// Stateless; GUI thread, as every QML call.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace nuvel::desktop::media {

// The address itself when the catalog's asset rule admits it as an absolute address, else an empty text.
QString trusted_shop_media_url(const QString& address);

class ShopMediaUrls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Not default-constructible, so that the engine makes the singleton through create().
  explicit ShopMediaUrls(QObject* parent);

  // The singleton of `engine`, which also gets the image provider "shop" when it has none yet.
  static ShopMediaUrls* create(QQmlEngine* engine, QJSEngine* script_engine);

  // The checked address (for a ShopVideo), or an empty text.
  Q_INVOKABLE QString trusted(const QString& address) const;
  // The provider's url of the picture at a checked address, or an empty text.
  Q_INVOKABLE QString image(const QString& address) const;
};

}  // namespace nuvel::desktop::media
