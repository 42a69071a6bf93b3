/*
 * Builds the endpoint lists for both directions from what the sound system reports.
 * list_audio_endpoints reads inputs and then outputs through read_endpoints, and sorts them with
 * endpoint_order only once both reads have succeeded. Nothing is kept between calls.
 */
#include "features/settings/audio_devices.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::settings {

void endpoint_order(std::vector<records::AudioEndpoint>& endpoints) {
  // UTF-8 bytes compare in code point order, so the lower-cased names compare as texts.
  std::vector<std::pair<std::string, records::AudioEndpoint>> keyed;
  keyed.reserve(endpoints.size());
  for (records::AudioEndpoint& endpoint : endpoints) {
    // The key is made before the endpoint is moved on the next line, as the move may leave its
    // name empty.
    std::string key = util::to_lower_unicode(endpoint.name);
    keyed.emplace_back(std::move(key), std::move(endpoint));
  }
  // Example: a default "Zeta" precedes "alpha" and "Beta", which then sort by the keys "alpha" and
  // "beta".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_default != b.second.is_default) return a.second.is_default;
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  endpoints.clear();
  for (auto& entry : keyed) endpoints.push_back(std::move(entry.second));
}

Result<std::vector<records::AudioEndpoint>> read_endpoints(platform::audio::AudioEndpoints& system,
                                                           platform::audio::Direction direction) {
  // A direction without a readable default marks none; that is no error.
  std::optional<std::string> default_id;
  // Two checks: the query may fail, or succeed and report no default.
  if (auto found = system.default_device(direction); found && *found) default_id = (*found)->id;
  auto devices = system.enumerate(direction);
  if (!devices)
    return fail("Could not enumerate active " NUVEL_SYSTEM_NAME " audio endpoints: " +
                devices.error().message);
  std::vector<records::AudioEndpoint> endpoints;
  for (platform::audio::DeviceInfo& device : *devices) {
    if (!device.name || util::is_blank(*device.name)) continue;
    // Compared before device.id is moved away on the next line.
    const bool is_default = default_id && *default_id == device.id;
    endpoints.push_back(records::AudioEndpoint{std::move(device.id), std::move(*device.name), is_default});
  }
  return endpoints;
}

Result<AudioEndpointList> list_audio_endpoints(platform::audio::AudioEndpoints& system) {
  // An error here returns at once, so the outputs are not queried.
  NUVEL_TRY(inputs, read_endpoints(system, platform::audio::Direction::input));
  NUVEL_TRY(outputs, read_endpoints(system, platform::audio::Direction::output));
  endpoint_order(inputs);
  endpoint_order(outputs);
  return AudioEndpointList{1, std::move(inputs), std::move(outputs)};
}

}  // namespace nuvel::settings
