// The download host: where the content catalog, the content packages, the shop catalog with its media and
// the application update feed are published, and the HTTP client the downloads from it share.
//
// Development builds (NUVEL_DEV_HOSTS) let tests map host names to loopback servers:
// NUVEL_TEST_DOWNLOAD_HOSTS ("name=port,name=port") reaches every port of each name at 127.0.0.1:port,
// and NUVEL_TEST_DOWNLOAD_CA_FILE names a PEM certificate trusted besides the system's (the loopback
// server's own). A release build reads neither.
//
// Threading: any thread; the routes are read from the environment at each request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capabilities/http_client.hpp"

namespace nuvel::downloads {

inline constexpr std::string_view kDownloadHost = "downloads.nuvel.app";
inline constexpr std::string_view kTestDownloadHostsVariable = "NUVEL_TEST_DOWNLOAD_HOSTS";
inline constexpr std::string_view kTestDownloadCaVariable = "NUVEL_TEST_DOWNLOAD_CA_FILE";

// "https://downloads.nuvel.app" + path.
std::string download_host_url(std::string_view path);

// A development build's test route: every port of `host` reached at 127.0.0.1:`port`.
struct TestRoute {
  std::string host;
  std::string port;
};
// The test routes and the PEM text of the test certificate the environment names: none, and an empty text,
// in a release build or when unset.
std::vector<TestRoute> test_download_routes();
std::string test_download_ca_pem();

// Applies the development build's test routes to a request for the download host or a package address.
void route_download_request(http::Request& request);

// The process's client for downloads from the download host (thread "nuvel-downloads"), started on first
// use; its error stays for the life of the process.
http::HttpResult<http::Client*> download_client();

}  // namespace nuvel::downloads
