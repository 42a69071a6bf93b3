// The runtime's reader of the handoff configuration on any bytes. What it accepts is a checked snapshot
// (trimmed device names, the backend URL in its checked form, push-to-talk without consent), so reading the
// snapshot's own text again must accept it unchanged: the checks are idempotent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "application/runtime_config/runtime_config.hpp"
#include "features/identity/backend_url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = nuvel::runtime::runtime_config;
  namespace json = nuvel::json;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  auto snapshot = config::parse_handoff_config(text);
  if (!snapshot) {
    const std::string& message = snapshot.error().message;
    NUVEL_FUZZ_EXPECT(message.starts_with("RUNTIME_CONFIG_INVALID: ") ||
                      message.starts_with(nuvel::identity::kBackendOverrideVariable));
    return 0;
  }
  const std::string written = json::write_compact(*snapshot);
  auto again = config::parse_handoff_config(written);
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(*again == *snapshot);
  return 0;
}
