// The runtime's reader of the stored vision choice in the legacy `settings.json` on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "application/runtime_config/runtime_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nuvel::fuzz::read_and_round_trip(nuvel::fuzz::as_text(data, size),
                                   nuvel::runtime::runtime_config::parse_stored_desktop_settings);
  return 0;
}
