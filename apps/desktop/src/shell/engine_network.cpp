/*
 * Lets a QML engine's managers serve file, qrc and data urls and turns every other request into
 * one that fails. Callers still get an ordinary reply object, so they see the refusal through
 * their usual error handling.
 */
#include "shell/engine_network.hpp"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

namespace nuvel::desktop::shell {

LocalOnlyNetworkAccess::LocalOnlyNetworkAccess(QObject* parent) : QNetworkAccessManager(parent) {
  setProxy(QNetworkProxy::NoProxy);
}

QNetworkReply* LocalOnlyNetworkAccess::createRequest(Operation operation, const QNetworkRequest& request,
                                                     QIODevice* body) {
  const QString scheme = request.url().scheme();
  if (scheme == QLatin1String("file") || scheme == QLatin1String("qrc") || scheme == QLatin1String("data"))
    return QNetworkAccessManager::createRequest(operation, request, body);
  // A scheme no manager knows: the reply fails at once with ProtocolUnknownError, and nothing is sent.
  QNetworkRequest refused(request);
  // Only the scheme is carried over: an https address becomes "refused:https", without its host or
  // path.
  refused.setUrl(QUrl(QStringLiteral("refused:") + scheme));
  return QNetworkAccessManager::createRequest(operation, refused, body);
}

QNetworkAccessManager* LocalOnlyNetworkFactory::create(QObject* parent) {
  return new LocalOnlyNetworkAccess(parent);
}

}  // namespace nuvel::desktop::shell
