// The audio endpoints the settings page offers as microphones and speakers: the active capture and render
// devices of the sound system (its monitors of outputs are no microphones), each with its identifier,
// its friendly name as reported and whether it is the default of its direction, in a fixed order.
//
// Threading: no state is kept; a listing may run on any worker thread, several at once, and blocks on the
// sound server for as long as the endpoints layer does.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop_records/model_forms.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "support/result.hpp"

namespace nuvel::settings {

struct AudioEndpointList {
  std::uint16_t schema_version = 1;
  std::vector<records::AudioEndpoint> inputs;
  std::vector<records::AudioEndpoint> outputs;
};

// The default endpoint first; then by name after Unicode lower-casing, in code point order (a prefix
// first); then by identifier. Stable.
void endpoint_order(std::vector<records::AudioEndpoint>& endpoints);

// One direction in the system's order: endpoints whose name is absent or blank are left out, and a
// default that cannot be read marks none. Errors: "Could not enumerate active <system> audio endpoints: "
// + the layer's text.
Result<std::vector<records::AudioEndpoint>> read_endpoints(platform::audio::AudioEndpoints& system,
                                                           platform::audio::Direction direction);

// Both directions, each in endpoint_order; the first failure ends the listing, nothing partial is given.
Result<AudioEndpointList> list_audio_endpoints(platform::audio::AudioEndpoints& system);

}  // namespace nuvel::settings
