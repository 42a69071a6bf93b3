/*
 * Runs one volume request from argument to verdict. `run_volume_tool` checks the percentage and
 * hands `system_volume` to the blocking pool; that function finds the default output device,
 * applies at most one change, reads the state back and lets `mismatch` compare it with the
 * request. The tool's name selects the behaviour at each step, so a new name has to be handled in
 * both functions.
 */
#include "agent/tools/direct/direct_audio/audio.hpp"

#include <cmath>
#include <utility>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/protocol.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "support/system_words.hpp"

namespace nuvel::runtime::direct_audio {
namespace {

using platform::audio::VolumeState;

json::Value state_data(const VolumeState& state) {
  json::Value data = json::Object{};
  data.set("volume_percent", percent_of_level(state.level));
  data.set("muted", state.muted);
  return data;
}

std::string_view mute_word(bool muted) { return muted ? "muted" : "not muted"; }

// Why the read-back does not show the change the tool asked for; nothing when it does.
std::optional<std::string> mismatch(std::string_view name, std::optional<std::uint8_t> percent,
                                    const VolumeState& state) {
  // Levels are compared as whole percents, so small device rounding is accepted: for a request of
  // 50, a level of 0.496 reads as 50 and matches, while 0.494 reads as 49 and does not.
  const std::int64_t read = percent_of_level(state.level);
  // `percent` is dereferenced unchecked because `system_volume` refuses a set without one. The
  // mute state does not count here: a muted device at the right level still matches.
  if (name == "system_set_volume" && read != static_cast<std::int64_t>(*percent))
    return "The master volume read back as " + std::to_string(read) + "% (" +
           std::string(mute_word(state.muted)) + ") instead of the requested " + std::to_string(*percent) +
           "%.";
  if (name == "system_mute" && !state.muted)
    return "The master volume still reads as not muted (" + std::to_string(read) +
           "%) after the mute request.";
  if (name == "system_unmute" && state.muted)
    return "The master volume still reads as muted (" + std::to_string(read) + "%) after the unmute request.";
  return std::nullopt;
}

}  // namespace

// The outer result carries the range error, the inner optional an absent value. Whether absence
// matters is left to `system_volume`, but a value of 150 is refused for every tool, even a mute.
Result<std::optional<std::uint8_t>> volume_argument(const json::Value& arguments) {
  const std::optional<std::uint64_t> value = direct_tools::unsigned_argument(arguments, "volume_percent");
  if (!value) return std::optional<std::uint8_t>();
  if (*value > kMaxVolumePercent) return fail(std::string(kOutOfRange));
  // The range check has to precede this cast, which would turn 300 into 44.
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*value));
}

// For example, 0.625 gives 62.5 and so 63.
std::int64_t percent_of_level(double level) { return std::llround(level * 100.0); }

tools::ToolOutcome system_volume(std::string_view name, std::optional<std::uint8_t> percent,
                                 platform::audio::AudioEndpoints& endpoints) {
  // Checked before any device is looked up, so an incomplete request changes nothing.
  if (name == "system_set_volume" && !percent) return fail(std::string(kRequired));
  const auto output = endpoints.default_device(platform::audio::Direction::output);
  if (!output) return fail(std::string(kNoDefaultOutput) + output.error().message);
  // The lookup can succeed and still find no device, so this case has its own message.
  if (!*output) return fail(std::string(kNoDefaultOutput) + "there is no default output device");
  const platform::audio::DeviceInfo& device = **output;
  // `system_get_volume` matches none of the three names below and goes on with this default value
  // to the read.
  Result<void> changed;
  if (name == "system_mute") changed = endpoints.set_output_muted(device, true);
  if (name == "system_unmute") changed = endpoints.set_output_muted(device, false);
  // The divisor is a floating-point number on purpose: 35 becomes 0.35, where integer division
  // would give 0.
  if (name == "system_set_volume") changed = endpoints.set_output_level(device, *percent / 100.0);
  if (!changed) return changed.error();
  const Result<VolumeState> state = endpoints.output_volume(device);
  if (!state) return state.error();
  // A plain read returns before the comparison, as there is no request to confirm.
  if (name == "system_get_volume")
    return direct_tools::success_result(kSummary, "observed", "none", state_data(*state));
  if (const std::optional<std::string> differs = mismatch(name, percent, *state)) {
    // The change may have been applied in part: what it did is not known.
    json::Value result =
        direct_tools::error_result_with_data(kUnconfirmedCode, *differs, false, state_data(*state));
    result.set("effect", "unknown");
    result.as_object()["data"].set("status", "unconfirmed");
    result.as_object()["data"].set("effect", "unknown");
    return result;
  }
  return direct_tools::success_result(kSummary, "confirmed", "confirmed", state_data(*state));
}

// The parameters are taken by value because the coroutine outlives the call expression that starts
// it. The task holds its own share of `endpoints`, keeping the object alive while the worker uses
// it.
boost::asio::awaitable<tools::ToolOutcome> run_volume_tool(
    std::string name, json::Value arguments, std::shared_ptr<platform::audio::AudioEndpoints> endpoints) {
  const Result<std::optional<std::uint8_t>> percent = volume_argument(arguments);
  if (!percent) co_return percent.error();
  if (!endpoints) co_return tools::not_available(name);
  // A named task: g++ 12 frees the captures of a lambda made inside a co_await expression wrongly.
  auto work = [name, percent = *percent, endpoints] { return system_volume(name, percent, *endpoints); };
  Result<tools::ToolOutcome> done = co_await blocking::run(std::move(work));
  // This is a failure of the worker itself; an error from the tool travels inside `*done` and is
  // returned unchanged.
  if (!done) co_return fail(NUVEL_SYSTEM_NAME " audio worker failed: " + done.error().message);
  co_return std::move(*done);
}

}  // namespace nuvel::runtime::direct_audio
