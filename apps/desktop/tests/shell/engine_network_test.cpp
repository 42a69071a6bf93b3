// The QML engine's network refuses every remote url at once, without a connection, and still reads local
// files and resources; an Image given a remote url through an engine with it fails and asks nothing.
#include "shell/engine_network.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell_test_application.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::desktop {
namespace {

struct Fetched {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  std::string body;
};

// Waits for one GET and returns its error and body. A refusal can be complete before the loop
// starts, hence the check for a finished reply, which would not signal again.
Fetched fetch(QNetworkAccessManager& network, const QUrl& url) {
  std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  return {reply->error(), reply->readAll().toStdString()};
}

TEST(EngineNetworkTest, RemoteUrlsAreRefusedWithoutAConnectionAndLocalFilesAreRead) {
  (void)shell::shell_test_application();
  // Both servers really listen, so a request that got through would show in their logs; a refusal
  // cannot be mistaken for a dead port.
  auto plain = ::nuvel::testing::TestBackend::start();
  auto tls = ::nuvel::testing::TestBackend::start({.tls = true});
  ASSERT_TRUE(plain && tls);
  auto folder = ::nuvel::testing::TempDir::create("nuvel-engine-network");
  ASSERT_TRUE(folder);
  const std::filesystem::path picture = *folder / "picture.txt";
  // The temporary stream closes with this statement, so the text is on disk before it is fetched.
  std::ofstream(picture) << "local";

  shell::LocalOnlyNetworkFactory factory;
  std::unique_ptr<QNetworkAccessManager> network(factory.create(nullptr));
  const struct {
    const char* name;
    QUrl url;
    QNetworkReply::NetworkError error;
  } cases[] = {
      {"http", QUrl(QString::fromStdString((*plain)->url("/shop/v1/a.png"))),
       QNetworkReply::ProtocolUnknownError},
      {"https", QUrl(QString::fromStdString((*tls)->url("/shop/v1/a.png"))),
       QNetworkReply::ProtocolUnknownError},
      {"ftp", QUrl(QStringLiteral("ftp://127.0.0.1:%1/a.png").arg((*plain)->port())),
       QNetworkReply::ProtocolUnknownError},
      {"a local file", QUrl::fromLocalFile(QString::fromStdString(picture.string())), QNetworkReply::NoError},
  };
  for (const auto& c : cases) {
    const Fetched got = fetch(*network, c.url);
    EXPECT_EQ(got.error, c.error) << c.name;
    // The body is compared for the local file alone; the refused urls are judged by their error.
    if (c.error == QNetworkReply::NoError) EXPECT_EQ(got.body, "local") << c.name;
  }
  // Checked after the whole table, so one look covers the http, https and ftp cases.
  EXPECT_TRUE((*plain)->requests().empty());
  EXPECT_TRUE((*tls)->requests().empty());

  // An Image of an engine with this network: the remote picture fails, and the server is never asked.
  QQmlEngine engine;
  // The engine does not take ownership of the factory. The factory is declared earlier, so it
  // outlives the engine.
  engine.setNetworkAccessManagerFactory(&factory);
  QQmlComponent component(&engine);
  // The image starts without a source; the remote one is set after creation, so a failed load
  // cannot be confused with a failed component.
  component.setData(QByteArray("import QtQuick\nImage { asynchronous: true }"), QUrl());
  std::unique_ptr<QObject> image(component.create());
  ASSERT_TRUE(image) << component.errorString().toStdString();
  image->setProperty("source", QUrl(QString::fromStdString((*plain)->url("/shop/v1/a.png"))));
  // Status 2 is Image.Loading. Each pass sleeps until an event arrives, and the loop is skipped if
  // the refusal has already been reported.
  QEventLoop loop;
  while (image->property("status").toInt() == 2) loop.processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(image->property("status").toInt(), 3) << "Image.Error";
  EXPECT_TRUE((*plain)->requests().empty());
}

}  // namespace
}  // namespace nuvel::desktop
