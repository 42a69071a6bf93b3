// Development builds' routes of the download host: tests and the demo backend stand a loopback server in
// for a named host through the environment, so that every address rule of the requests holds unchanged.
// NUVEL_TEST_DOWNLOAD_HOSTS ("name=port,name=port") reaches every port of each name at 127.0.0.1:port,
// and NUVEL_TEST_DOWNLOAD_CA_FILE names a PEM certificate trusted besides the system's (the loopback
// server's own). A build without NUVEL_DEV_HOSTS (the release build) reads neither.
//
// Threading: any thread; the variables are read at each call.
#pragma once

#include <string_view>

#include "capabilities/http_client.hpp"

namespace nuvel::http {

inline constexpr std::string_view kTestDownloadHostsVariable = "NUVEL_TEST_DOWNLOAD_HOSTS";
inline constexpr std::string_view kTestDownloadCaVariable = "NUVEL_TEST_DOWNLOAD_CA_FILE";

// Adds the routes and the certificate to `request`.
void apply_test_download_routes(Request& request);

}  // namespace nuvel::http
