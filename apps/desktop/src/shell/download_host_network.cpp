/*
 * Redirects https requests for routed hosts to a port on the local machine. The constructor turns
 * the configured routes and the PEM text into members, and createRequest looks each request up
 * there, passing unmatched ones on unchanged.
 */
#include "shell/download_host_network.hpp"

#include <QByteArray>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "capabilities/download_host.hpp"

namespace nuvel::desktop {

RoutedNetworkAccess::RoutedNetworkAccess(QObject* parent) : QNetworkAccessManager(parent) {
  for (const downloads::TestRoute& route : downloads::test_download_routes()) {
    bool number = false;
    const int port = QString::fromStdString(route.port).toInt(&number);
    // A port that is not a number from 1 to 65535 drops its route, so "70000" leaves that host
    // unrouted.
    if (number && port > 0 && port < 65536) routes_.push_back({QString::fromStdString(route.host), port});
  }
  const std::string pem = downloads::test_download_ca_pem();
  if (!pem.empty())
    trusted_ = QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem);
}

QNetworkReply* RoutedNetworkAccess::createRequest(Operation operation, const QNetworkRequest& request,
                                                  QIODevice* body) {
  const QUrl url = request.url();
  for (const Route& route : routes_) {
    if (url.scheme() != QLatin1String("https") || url.host().compare(route.host, Qt::CaseInsensitive) != 0)
      continue;
    QNetworkRequest routed(request);
    routed.setPeerVerifyName(url.host());
    // Copying the url keeps its path and query; only host and port change.
    QUrl target = url;
    target.setHost(QStringLiteral("127.0.0.1"));
    target.setPort(route.port);
    routed.setUrl(target);
    if (!trusted_.isEmpty()) {
      QSslConfiguration tls = routed.sslConfiguration();
      tls.addCaCertificates(trusted_);
      routed.setSslConfiguration(tls);
    }
    return QNetworkAccessManager::createRequest(operation, routed, body);
  }
  return QNetworkAccessManager::createRequest(operation, request, body);
}

QNetworkAccessManager* DownloadHostNetworkFactory::create(QObject* parent) {
  return new RoutedNetworkAccess(parent);
}

bool download_hosts_routed() { return !downloads::test_download_routes().empty(); }

}  // namespace nuvel::desktop
