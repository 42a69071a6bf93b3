// The runtime's readers of the backend's realtime replies on any bytes: the realtime configuration (with
// its feature switches) and the cloud transcript.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/transport/realtime_config/realtime_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace realtime_config = nuvel::runtime::realtime_config;
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  nuvel::fuzz::read_and_round_trip(text, realtime_config::PcConfigResponse::deserialize);
  nuvel::fuzz::read_and_round_trip(text, realtime_config::PcSttResponse::deserialize);
  return 0;
}
