/*
 * Builds addresses on the download host, passes requests through the test routes and hands out one
 * shared client, whose first start result, error included, is kept.
 */
#include "features/content/download_host.hpp"

namespace nuvel::content {

std::string download_host_url(std::string_view path) {
  return "https://" + std::string(kDownloadHost) + std::string(path);
}

void route_download_request(http::Request& request) { http::apply_test_download_routes(request); }

http::HttpResult<http::Client*> download_client() {
  static const http::HttpResult<http::Client*> shared = http::start_process_client("nuvel-downloads");
  return shared;
}

}  // namespace nuvel::content
