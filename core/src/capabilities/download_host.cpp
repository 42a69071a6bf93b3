/*
 * Builds addresses on the download host and hands out the one HTTP client its downloads share.
 * route_download_request() reads the environment again at each call and copies what it finds into
 * the request, the routes as connect-to entries and the certificate as extra CA text. Without
 * NUVEL_DEV_HOSTS both come back empty and the request stays as it was.
 */
#include "capabilities/download_host.hpp"

#include <cstdlib>
#include <utility>

#include "support/file_read.hpp"

namespace nuvel::downloads {

std::string download_host_url(std::string_view path) {
  return "https://" + std::string(kDownloadHost) + std::string(path);
}

std::vector<TestRoute> test_download_routes() {
  std::vector<TestRoute> routes;
#if defined(NUVEL_DEV_HOSTS)
  if (const char* hosts = std::getenv(std::string(kTestDownloadHostsVariable).c_str()); hosts != nullptr) {
    std::string_view rest = hosts;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view route = rest.substr(0, comma);
      const auto equals = route.find('=');
      // An entry without "=" is skipped: "a=81,b,c=82" gives routes for a and c.
      if (equals != std::string_view::npos)
        routes.push_back({std::string(route.substr(0, equals)), std::string(route.substr(equals + 1))});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
#endif
  return routes;
}

std::string test_download_ca_pem() {
#if defined(NUVEL_DEV_HOSTS)
  if (const char* ca = std::getenv(std::string(kTestDownloadCaVariable).c_str()); ca != nullptr && *ca != '\0') {
    if (auto pem = util::read_file_capped(ca, 1024 * 1024)) return std::move(*pem);
  }
#endif
  return {};
}

void route_download_request(http::Request& request) {
  for (const TestRoute& route : test_download_routes())
    request.connect_to.push_back(route.host + "::127.0.0.1:" + route.port);
  if (std::string pem = test_download_ca_pem(); !pem.empty()) request.extra_ca_pem = std::move(pem);
}

http::HttpResult<http::Client*> download_client() {
  static const http::HttpResult<http::Client*> shared = http::start_process_client("nuvel-downloads");
  return shared;
}

}  // namespace nuvel::downloads
