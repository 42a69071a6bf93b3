// The download host: where the content catalog, the content packages and the application update feed
// are published, and the HTTP client the downloads from it share.
//
// Development builds (NUVEL_DEV_HOSTS) let tests map host names to loopback servers through the
// environment (capabilities/download_routes.hpp); a release build reads no such variable.
//
// Threading: any thread; the routes are read from the environment at each request.
#pragma once

#include <string>
#include <string_view>

#include "capabilities/download_routes.hpp"
#include "capabilities/http_client.hpp"

namespace nuvel::content {

inline constexpr std::string_view kDownloadHost = "downloads.nuvel.app";
inline constexpr std::string_view kTestDownloadHostsVariable = http::kTestDownloadHostsVariable;
inline constexpr std::string_view kTestDownloadCaVariable = http::kTestDownloadCaVariable;

// "https://downloads.nuvel.app" + path.
std::string download_host_url(std::string_view path);

// Applies the development build's test routes to a request for the download host or a package address.
void route_download_request(http::Request& request);

// The process's client for downloads from the download host (thread "nuvel-downloads"), started on first
// use; its error stays for the life of the process.
http::HttpResult<http::Client*> download_client();

}  // namespace nuvel::content
