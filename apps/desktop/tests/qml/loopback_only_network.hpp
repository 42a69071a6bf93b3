// For the tests of QML documents: a network access factory whose managers are the program's own (a routed
// download host reaches its loopback server, shell/download_host_network.hpp) and send every other request
// for a host other than the loopback one to a closed local port, so that a document's pictures and videos
// on an unrouted host fail at once instead of leaving the machine. Header-only; the factory must outlive the
// engines it is set on.
#pragma once

#include <QtQml/qqmlnetworkaccessmanagerfactory.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>

#include "shell/download_host_network.hpp"

namespace nuvel::desktop::testing {

// The discard port, on which nothing listens here: a request through it fails at once.
inline constexpr quint16 kClosedLoopbackPort = 9;

class LoopbackOnlyProxies : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString host = query.peerHostName();
    if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host.isEmpty())
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kClosedLoopbackPort)};
  }
};

class LoopbackOnlyNetwork : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override {
    auto* manager = new RoutedNetworkAccess(parent);
    manager->setProxyFactory(new LoopbackOnlyProxies);
    return manager;
  }
};

}  // namespace nuvel::desktop::testing
