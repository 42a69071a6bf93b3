// The system volume tools: `system_get_volume`, `system_set_volume`, `system_mute` and `system_unmute`
// read or change the master volume of the default output device and answer with the state read back
// from the sound system after the action. A change is reported as confirmed only when the read-back shows
// it; otherwise the result says what was read instead.
//
// Threading: run_volume_tool runs on the agent thread's io_context and does the sound-system work on the
// pool for blocking work, each call on its own; system_volume blocks and may run on any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/tool_layer.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/system_words.hpp"

namespace nuvel::runtime::direct_audio {

inline constexpr std::uint64_t kMaxVolumePercent = 100;
inline constexpr std::string_view kSummary = "Read and confirmed " NUVEL_SYSTEM_NAME " master audio state.";
inline constexpr std::string_view kOutOfRange = "volume_percent must be between 0 and 100";
inline constexpr std::string_view kRequired = "volume_percent is required";
inline constexpr std::string_view kNoDefaultOutput =
    "Could not find the default " NUVEL_SYSTEM_NAME " output device: ";
inline constexpr std::string_view kUnconfirmedCode = "volume_not_confirmed";

// "volume_percent" as every volume tool reads it: a JSON integer from 0 to 100; nothing for any value
// that is no non-negative integer; the error "volume_percent must be between 0 and 100" above 100.
Result<std::optional<std::uint8_t>> volume_argument(const json::Value& arguments);

// A level read back as a whole percent, halves rounded up.
std::int64_t percent_of_level(double level);

// The tool `name` (one of the four) on the default output device: its result object, or an error text.
// Blocking.
tools::ToolOutcome system_volume(std::string_view name, std::optional<std::uint8_t> percent,
                                 platform::audio::AudioEndpoints& endpoints);

boost::asio::awaitable<tools::ToolOutcome> run_volume_tool(
    std::string name, json::Value arguments, std::shared_ptr<platform::audio::AudioEndpoints> endpoints);

}  // namespace nuvel::runtime::direct_audio
