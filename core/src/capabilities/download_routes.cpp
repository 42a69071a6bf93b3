/*
 * Copies the loopback routes and the extra certificate named in the environment into a request;
 * without NUVEL_DEV_HOSTS it does nothing.
 */
#include "capabilities/download_routes.hpp"

#include <cstdlib>
#include <string>

#include "support/file_read.hpp"

namespace nuvel::http {

void apply_test_download_routes([[maybe_unused]] Request& request) {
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
      // The last entry has no comma after it and ends the loop; "a=81,b=82" is cut to "b=82" after
      // the first pass.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* ca = std::getenv(std::string(kTestDownloadCaVariable).c_str());
      ca != nullptr && *ca != '\0') {
    // A file that cannot be read leaves the certificate text as it was.
    if (auto pem = util::read_file_capped(ca, 1024 * 1024)) request.extra_ca_pem = std::move(*pem);
  }
#endif
}

}  // namespace nuvel::http
