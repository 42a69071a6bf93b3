#include "capabilities/download_host.hpp"

#include <cstdlib>

#include "support/file_read.hpp"

namespace nuvel::downloads {

std::string download_host_url(std::string_view path) {
  return "https://" + std::string(kDownloadHost) + std::string(path);
}

void route_download_request(http::Request& request) {
#if defined(NUVEL_DEV_HOSTS)
  if (const char* hosts = std::getenv(std::string(kTestDownloadHostsVariable).c_str()); hosts != nullptr) {
    std::string_view rest = hosts;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view route = rest.substr(0, comma);
      const auto equals = route.find('=');
      if (equals != std::string_view::npos) {
        request.connect_to.push_back(std::string(route.substr(0, equals)) +
                                     "::127.0.0.1:" + std::string(route.substr(equals + 1)));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* ca = std::getenv(std::string(kTestDownloadCaVariable).c_str());
      ca != nullptr && *ca != '\0') {
    if (auto pem = util::read_file_capped(ca, 1024 * 1024)) request.extra_ca_pem = std::move(*pem);
  }
#else
  (void)request;
#endif
}

http::HttpResult<http::Client*> download_client() {
  static const http::HttpResult<http::Client*> shared = http::start_process_client("nuvel-downloads");
  return shared;
}

}  // namespace nuvel::downloads
