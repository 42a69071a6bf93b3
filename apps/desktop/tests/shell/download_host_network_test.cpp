// The QML engine's requests for a routed download host reach its loopback server over TLS, the certificate
// still checked against the host's own name and trusted only through the test certificate.
#include "shell/download_host_network.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capabilities/download_host.hpp"
#include "shell_test_application.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::desktop::shell {
namespace {

// The reply's status and body, or the network error's text; the loop ends with the reply, whose own
// time-outs bound it.
struct Fetched {
  // Stays 0 when no HTTP response arrived, because the missing status attribute converts to 0.
  int status = 0;
  std::string body;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Runs one GET to its end in a local event loop. The reply belongs to the unique_ptr, so it is
// freed here and not left to the manager.
Fetched fetch(QNetworkAccessManager& network, const QString& url) {
  std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished does not emit the signal again, so entering the loop then
  // would block for good.
  if (!reply->isFinished()) loop.exec();
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll().toStdString(),
          reply->error()};
}

TEST(DownloadHostNetworkTest, ARoutedHostIsReachedOnItsLoopbackPortWithItsCertificateChecked) {
  (void)shell_test_application();
  {
    ::nuvel::testing::ScopedEnv none;
    // A value inherited from the caller's environment would otherwise make this check fail.
    none.unset(std::string(downloads::kTestDownloadHostsVariable));
    EXPECT_FALSE(download_hosts_routed()) << "the engine keeps its own network without routes";
  }
  const struct {
    const char* name;
    const char* certificate_for;
    bool trusted;
    bool reached;
  } cases[] = {
      {"the download host's certificate, trusted", "downloads.nuvel.app", true, true},
      {"the download host's certificate, not trusted", "downloads.nuvel.app", false, false},
      {"a certificate for another name, trusted", "elsewhere.nuvel.test", true, false},
  };
  for (const auto& c : cases) {
    // A server per case keeps the request log separate, so the empty log expected below speaks for
    // this case alone.
    auto server = ::nuvel::testing::TestBackend::start({.tls = true, .certificate_names = {c.certificate_for}});
    ASSERT_TRUE(server) << server.error().message;
    (*server)->add_reply("GET", "/shop/v1/items/1.png", ::nuvel::testing::scripted_reply(200, "picture"));
    auto folder = ::nuvel::testing::TempDir::create("nuvel-download-network");
    ASSERT_TRUE(folder);
    const std::filesystem::path ca = *folder / "ca.pem";
    // The temporary stream is closed at the end of this statement, so the whole certificate is on
    // disk before the network is created.
    std::ofstream(ca) << (*server)->certificate_pem();
    ::nuvel::testing::ScopedEnv env;
    // The route is written as host=port, with the port this case's server listens on.
    env.set(std::string(downloads::kTestDownloadHostsVariable),
            std::string(downloads::kDownloadHost) + "=" + std::to_string((*server)->port()));
    // The variable is removed explicitly in the untrusted case, since an inherited one could
    // supply a trusted certificate.
    if (c.trusted) env.set(std::string(downloads::kTestDownloadCaVariable), ca.string());
    else env.unset(std::string(downloads::kTestDownloadCaVariable));
    ASSERT_TRUE(download_hosts_routed());

    DownloadHostNetworkFactory factory;
    // Created without a parent, so the unique_ptr is the sole owner; being declared after the
    // factory, the manager is destroyed before it.
    std::unique_ptr<QNetworkAccessManager> network(factory.create(nullptr));
    // The url names no port, which for https means 443; the route alone leads it to the test
    // server's port.
    const Fetched got = fetch(*network, QStringLiteral("https://downloads.nuvel.app/shop/v1/items/1.png"));
    if (c.reached) {
      EXPECT_EQ(got.status, 200) << c.name << " " << got.error;
      EXPECT_EQ(got.body, "picture") << c.name;
    } else {
      // The handshake fails before HTTP begins, so there is neither a status here nor a request in
      // the server's log.
      EXPECT_EQ(got.status, 0) << c.name;
      EXPECT_EQ(got.error, QNetworkReply::SslHandshakeFailedError) << c.name << " " << got.error;
      EXPECT_TRUE((*server)->requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvel::desktop::shell
