// What the direct tools share (the desktop tools the runtime carries out itself: files, windows, pointer,
// keyboard and text entry, applications, system volume): the rule of which calls are followed by a
// post-action screen observation, the three result builders, the bounded string readers, the escaper for
// text placed between single quotes in a generated script, the trace summaries that keep every argument
// value out of the session trace, and the executor through which the dispatchers run a direct tool.
//
// The catalogue itself (tools::is_direct_tool) is declared with the other name lists in
// tool_layer.hpp.
//
// Threading: everything but execute is a pure function; execute runs on the agent thread's io_context.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/direct/direct_input/input.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/vision/screenshot/screen_observe.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "platform/script_host/script_host.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_tools {

// Whether a successful call of the tool is followed by a post-action screen observation.
bool wants_post_observation(std::string_view name, const json::Value& arguments);

// {"ok": true, "summary", "data"} with `status` and `effect` put into the data object.
json::Value success_result(std::string_view summary, std::string_view status, std::string_view effect,
                           json::Value data);
// {"ok": false, "summary" and "error" the message, "code", "effect": "none", "retryable"}.
json::Value error_result(std::string_view code, std::string_view message, bool retryable);
// The same with `data`, into which `status` "failed" and `effect` "none" are put.
json::Value error_result_with_data(std::string_view code, std::string_view message, bool retryable,
                                   json::Value data);

// The string argument `name`: not blank once trimmed, and at most `max_chars` characters counted with its
// surrounding white space. The first reader returns it trimmed, the second unchanged (typed text).
// Errors: "<name> must be a non-empty string of at most <max> characters" and "<name> must be non-empty
// text of at most <max> characters".
Result<std::string> require_bounded_string(const json::Value& arguments, std::string_view name,
                                           std::size_t max_chars);
Result<std::string> require_bounded_text(const json::Value& arguments, std::string_view name,
                                         std::size_t max_chars);

// The argument `name` when it is a JSON integer from 0 to 2^64-1; nothing for any other value (negative,
// fractional, text, absent), which the caller replaces by its default.
std::optional<std::uint64_t> unsigned_argument(const json::Value& arguments, std::string_view name);
// The shared readers of the other argument kinds. A signed integer is a JSON integer within the signed 64-bit
// range (anything else counts as missing); an unsigned one with a fallback gives the fallback for anything
// but a JSON integer from 0 to 2^64-1; a number any JSON number. A flag is read with json::Value::bool_or.
std::optional<std::int64_t> signed_integer_argument(const json::Value& arguments, std::string_view name);
std::uint64_t unsigned_argument(const json::Value& arguments, std::string_view name, std::uint64_t fallback);
std::optional<double> number_argument(const json::Value& arguments, std::string_view name);

// Every apostrophe and every other single quotation mark (U+2018 to U+201B) doubled, so the text can
// stand between single quotes in a generated script.
std::string powershell_quote_escape(std::string_view text);

// The secret key of one voice session's trace digests: string arguments are traced as their length and a
// keyed digest, so that equal values can be told apart within the session while no value can be guessed
// from a trace by trying candidates.
using TraceKey = std::array<std::uint8_t, 32>;
TraceKey random_trace_key();

// {"tool", "argument_keys", "strings": [{"key", "characters", "hmac_sha256"}]} for an arguments object,
// else {"tool", "arguments_object": false}. No argument value is copied.
json::Value summarize_arguments_for_trace(std::string_view name, const json::Value& arguments,
                                          const TraceKey& key);
// {"ok", "code", "status", "effect", "data_keys", "item_counts"} of a tool result.
json::Value summarize_result_for_trace(const json::Value& result);

inline constexpr std::chrono::milliseconds kDefaultWaitAfter{750};
inline constexpr std::chrono::milliseconds kMaxWaitAfter{30'000};
inline constexpr std::size_t kMaxPostObservationErrorChars = 240;

// How long a post-action observation waits after the action: "wait_after_ms" when it is a JSON integer
// from 0 to 2^64-1 (cut to 30 s), else 750 ms.
std::chrono::milliseconds wait_after(const json::Value& arguments);
// The post-action observation's arguments: {"wait_until": "settle" when it is a string (passed on
// unchecked) else "immediate", "settle_timeout_ms": "settle_timeout_ms" held to 500..30000, else 8000}.
json::Value post_observation_arguments(const json::Value& arguments);
// Merges what the post-action observation gave into a result whose data is an object: the observation's
// data fields but its status and effect, or "post_observation_error" (at most 240 characters).
void merge_post_observation(json::Value& result, const tools::ToolOutcome& observation);

// After a direct tool has returned a result: the post-action observation when the tool wants one and it
// succeeded (or app_control's "open" launched something), merged into the result.
boost::asio::awaitable<tools::ToolOutcome> observe_after(std::string name, json::Value arguments,
                                                         json::Value result,
                                                         const screenshot::ObservationSources& screen);

// What the direct tools act through: the local confirmations, the screen, the default-application opener
// and the sound system (and what the script tool beside them runs its scripts with). A tool whose service is
// missing answers, once its arguments have passed, "<name> is not available in this build.".
struct DirectServices {
  std::shared_ptr<const confirmation::Prompts> prompts;
  screenshot::ObservationSources observation;
  std::shared_ptr<platform::shell::FileOpener> opener;
  std::shared_ptr<platform::audio::AudioEndpoints> audio;
  direct_input::InputServices input = direct_input::system_input_services();
  std::shared_ptr<const platform::script_host::ScriptHost> script_host{};
};

// Runs one direct tool: its result object (with the post-action observation), or an error text. A name
// outside the catalogue: "unknown direct <system> tool: " and the name. The window tools run on the
// blocking pool; the input tools use `services.input`. `stop` closes the tool's local confirmation when the
// call ends.
boost::asio::awaitable<tools::ToolOutcome> execute(std::string name, json::Value arguments,
                                                   const DirectServices& services, std::stop_token stop = {});

}  // namespace nuvel::runtime::direct_tools
