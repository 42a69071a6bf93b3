// The DevTools endpoint file that chromium writes into the profile ("DevToolsActivePort") on any bytes: an
// endpoint it accepts is written back as the same file, which reads to the same endpoint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/browser/browser_launch.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace browser = nuvel::runtime::browser;
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  auto endpoint = browser::parse_devtools_endpoint(text);
  auto url = browser::devtools_socket_url(text);
  NUVEL_FUZZ_EXPECT(static_cast<bool>(endpoint) == static_cast<bool>(url));
  if (!endpoint) {
    NUVEL_FUZZ_EXPECT(!endpoint.error().message.empty());
    return 0;
  }
  NUVEL_FUZZ_EXPECT(endpoint->port != 0);
  NUVEL_FUZZ_EXPECT(*url == endpoint->url());
  NUVEL_FUZZ_EXPECT(url->starts_with("ws://127.0.0.1:" + std::to_string(endpoint->port) + "/"));
  auto again = browser::parse_devtools_endpoint(std::to_string(endpoint->port) + "\n" + endpoint->path + "\n");
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(again->port == endpoint->port && again->path == endpoint->path);
  return 0;
}
