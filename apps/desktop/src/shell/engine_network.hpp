// The QML engine's network: there is none. The documents show the program's resources, local files and the
// shop's media, which come only through the shop's capped fetch (the image provider "shop" and ShopVideo,
// bridge/features/media/); a network url that still reached an Image, a Loader or a request of a document
// would be read by Qt without a cap or an origin check, so the engine's managers refuse every request that
// is not for a local file or a resource, at once and without a connection.
//
// Threading: the engine creates managers on its loader threads as well as the GUI thread; the factory holds
// nothing.
#pragma once

#include <QtQml/qqmlnetworkaccessmanagerfactory.h>

#include <QNetworkAccessManager>

namespace nuvel::desktop::shell {

class LocalOnlyNetworkAccess : public QNetworkAccessManager {
 public:
  explicit LocalOnlyNetworkAccess(QObject* parent = nullptr);

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* body) override;
};

class LocalOnlyNetworkFactory : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override;
};

}  // namespace nuvel::desktop::shell
