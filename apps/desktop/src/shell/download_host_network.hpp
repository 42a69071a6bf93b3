// The QML engine's network. The shop's pictures live on the download host, which a development build's
// tests and the demo backend serve on 127.0.0.1 through the test routes that the program's own downloads
// follow (capabilities/download_host.hpp): a request for a routed host goes to its loopback port, its
// certificate still checked against the host's name, with the test certificate trusted besides the
// system's. Without routes (and always in a release build) the engine's requests are left as they are.
//
// Threading: the engine creates managers on its loader threads as well as the GUI thread; the factory holds
// nothing, and each manager reads the routes once, when it is made.
#pragma once

#include <QtQml/qqmlnetworkaccessmanagerfactory.h>

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>

namespace nuvel::desktop {

class RoutedNetworkAccess : public QNetworkAccessManager {
 public:
  explicit RoutedNetworkAccess(QObject* parent = nullptr);

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* body) override;

 private:
  struct Route {
    QString host;
    int port = 0;
  };
  QList<Route> routes_;
  QList<QSslCertificate> trusted_;
};

class DownloadHostNetworkFactory : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override;
};

// True when the environment routes any host, that is when the engine needs the factory at all.
bool download_hosts_routed();

}  // namespace nuvel::desktop
