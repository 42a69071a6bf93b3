/*
 * Runs one direct tool call from its name and JSON arguments to its result object. execute picks
 * the handler by name and awaits it; when that yields a result object, observe_after decides
 * whether to wait, capture the screen and merge the capture into the result's data. The argument
 * readers treat a value of the wrong kind like a missing one: the bounded ones refuse it, the
 * others return nothing or a fallback. The two summarize functions reduce a call and its result to
 * names, counts and keyed digests, so that a trace holds no string argument in clear.
 */
#include "agent/tools/direct/direct_tools/direct_tools.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "agent/tools/direct/direct_application/app_control.hpp"
#include "agent/tools/direct/direct_audio/audio.hpp"
#include "agent/tools/direct/direct_file/file.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "agent/tools/protocol.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "support/system_words.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_tools {
namespace {

// A plain prefix test that serves wants_post_observation; execute routes window calls by
// direct_window::is_window_tool instead.
bool is_window_tool(std::string_view name) { return name.starts_with("window_"); }
bool is_pointer_tool(std::string_view name) { return name.starts_with("pointer_"); }
bool is_keyboard_tool(std::string_view name) { return name.starts_with("keyboard_"); }

// Shared reader behind require_bounded_string and require_bounded_text; `middle` is the part of
// the error text in which the two differ. A missing value, a non-string, blank text and text that
// is too long all give the same error.
Result<std::string> bounded(const json::Value& arguments, std::string_view name, std::size_t max_chars,
                            std::string_view middle, bool trim) {
  const json::Value* value = arguments.find(name);
  const auto refused = [&] {
    return fail(std::string(name) + std::string(middle) + std::to_string(max_chars) + " characters");
  };
  if (value == nullptr || !value->is_string()) return refused();
  const std::string& text = value->as_string();
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  // Blankness is judged on the trimmed text but length on the whole text, so surrounding white
  // space counts: with max_chars 4, "  ab " has 5 characters and is refused although "ab" would
  // fit. The limit is in characters, not bytes.
  if (trimmed.empty() || util::count_chars(text) > max_chars) return refused();
  return trim ? std::string(trimmed) : text;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "3f" and the output is twice as long
    // as the input.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// The same text under the same key gives the same 64 hex digits, so traces can show that two
// arguments were equal without showing them. The key keeps short texts from being found by hashing
// guesses.
std::string keyed_digest(std::string_view value, const TraceKey& key) {
  unsigned char digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(value.data()), value.size());
  crypto_auth_hmacsha256_final(&state, digest);
  return hex(digest, sizeof digest);
}

}  // namespace

bool wants_post_observation(std::string_view name, const json::Value& arguments) {
  if (name == "app_control") {
    const json::Value* observe = arguments.find("observe");
    // A boolean "observe" decides alone, in either direction; a value of another kind is ignored
    // and the action decides, with only "focus" and "open" asking for a capture.
    if (observe != nullptr && observe->is_bool()) return observe->as_bool();
    const json::Value* action = arguments.find("action");
    return action != nullptr && action->is_string() &&
           (action->as_string() == "focus" || action->as_string() == "open");
  }
  // window_list has to be excluded here, before the prefix test below would include it.
  if (!tools::is_direct_tool(name) || name == "window_list") return false;
  return name == "file_open" || name == "text_entry" || is_window_tool(name) || is_pointer_tool(name) ||
         is_keyboard_tool(name);
}

// Status and effect go inside `data`, beside the tool's own members, which is where
// summarize_result_for_trace looks for them first.
json::Value success_result(std::string_view summary, std::string_view status, std::string_view effect,
                           json::Value data) {
  data.set("status", status);
  data.set("effect", effect);
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("summary", summary);
  result.set("data", std::move(data));
  return result;
}

// There is no `data` here, so the effect stands at the top level and merge_post_observation leaves
// such a result as it is. The effect is fixed to "none", so this form fits only failures that
// changed nothing.
json::Value error_result(std::string_view code, std::string_view message, bool retryable) {
  json::Value result = json::Object{};
  result.set("ok", false);
  result.set("summary", message);
  result.set("error", message);
  result.set("code", code);
  result.set("effect", "none");
  result.set("retryable", retryable);
  return result;
}

json::Value error_result_with_data(std::string_view code, std::string_view message, bool retryable,
                                   json::Value data) {
  data.set("status", "failed");
  data.set("effect", "none");
  json::Value result = error_result(code, message, retryable);
  result.set("data", std::move(data));
  return result;
}

// Returns the text without its surrounding white space, for values such as names and identifiers.
Result<std::string> require_bounded_string(const json::Value& arguments, std::string_view name,
                                           std::size_t max_chars) {
  return bounded(arguments, name, max_chars, " must be a non-empty string of at most ", true);
}

// Returns the text exactly as given, for content whose leading or trailing white space matters.
Result<std::string> require_bounded_text(const json::Value& arguments, std::string_view name,
                                         std::size_t max_chars) {
  return bounded(arguments, name, max_chars, " must be non-empty text of at most ", false);
}

std::optional<std::int64_t> signed_integer_argument(const json::Value& arguments, std::string_view name) {
  const json::Value* value = arguments.find(name);
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Value::Kind::signed_int) return value->as_i64();
  // JSON integers may be held as unsigned, so these are accepted up to the signed maximum:
  // 9223372036854775807 passes, one more gives nothing instead of wrapping to a negative number.
  if (value->kind() == json::Value::Kind::unsigned_int &&
      value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_u64());
  return std::nullopt;
}

// A negative number, a fraction or a string gets the fallback just as a missing argument does,
// without an error; a given 0 is kept.
std::uint64_t unsigned_argument(const json::Value& arguments, std::string_view name, std::uint64_t fallback) {
  const json::Value* value = arguments.find(name);
  return value != nullptr && value->kind() == json::Value::Kind::unsigned_int ? value->as_u64() : fallback;
}

// Accepts each numeric kind, so 1 and 1.0 read alike. Integers beyond 2^53 may be rounded by the
// conversion.
std::optional<double> number_argument(const json::Value& arguments, std::string_view name) {
  const json::Value* value = arguments.find(name);
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case json::Value::Kind::unsigned_int:
      return static_cast<double>(value->as_u64());
    case json::Value::Kind::signed_int:
      return static_cast<double>(value->as_i64());
    case json::Value::Kind::floating:
      return value->as_f64();
    default:
      return std::nullopt;
  }
}

// Prepares text for the inside of a single-quoted PowerShell literal; the caller adds the
// enclosing quotes. For example, it's becomes it''s.
std::string powershell_quote_escape(std::string_view text) {
  std::string escaped;
  for (std::size_t pos = 0; pos < text.size();) {
    // Works on whole code points because the typographic quotes take three bytes each in UTF-8,
    // and all three must be repeated together. Bytes that do not decode are copied once,
    // unchanged.
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    const std::string_view unit = text.substr(pos, decoded.length);
    escaped.append(unit);
    // PowerShell ends a single-quoted literal at any of the four single quotation marks, not only at the
    // ASCII apostrophe, and takes each of them doubled as itself.
    if (decoded.code_point &&
        (*decoded.code_point == U'\'' || (*decoded.code_point >= 0x2018 && *decoded.code_point <= 0x201B)))
      escaped.append(unit);
    pos += decoded.length;
  }
  return escaped;
}

// Digests can be compared only while the same key is in use, so a caller that wants to match
// arguments across calls must keep the key.
TraceKey random_trace_key() {
  TraceKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

json::Value summarize_arguments_for_trace(std::string_view name, const json::Value& arguments,
                                          const TraceKey& key) {
  json::Value summary = json::Object{};
  summary.set("tool", name);
  if (!arguments.is_object()) {
    summary.set("arguments_object", false);
    return summary;
  }
  json::Array keys;
  json::Array strings;
  for (const auto& [argument, value] : arguments.as_object()) {
    keys.emplace_back(argument);
    // Numbers, booleans and nested values are recorded by argument name only; strings inside
    // nested arrays or objects get no entry of their own.
    if (!value.is_string()) continue;
    json::Value entry = json::Object{};
    entry.set("key", argument);
    entry.set("characters", util::count_chars(value.as_string()));
    entry.set("hmac_sha256", keyed_digest(value.as_string(), key));
    strings.push_back(std::move(entry));
  }
  summary.set("argument_keys", std::move(keys));
  summary.set("strings", std::move(strings));
  return summary;
}

json::Value summarize_result_for_trace(const json::Value& result) {
  const json::Value* data = result.find("data");
  const bool data_object = data != nullptr && data->is_object();
  json::Value summary = json::Object{};
  summary.set("ok", result.member_or_null("ok"));
  summary.set("code", result.member_or_null("code"));
  summary.set("status", data_object ? data->member_or_null("status") : json::Value());
  // Successful results carry the effect in `data`, plain errors at the top level, so the inner one
  // is tried first and the outer one is the fallback.
  const json::Value* effect = data_object ? data->find("effect") : nullptr;
  summary.set("effect", effect != nullptr ? *effect : result.member_or_null("effect"));
  json::Array keys;
  json::Value counts = json::Object{};
  if (data_object) {
    for (const auto& [key, value] : data->as_object()) {
      keys.emplace_back(key);
      // Only the size of a list is kept: a `data` member "items" holding three elements is
      // recorded as "items": 3.
      if (value.is_array()) counts.set(key, value.as_array().size());
    }
  }
  summary.set("data_keys", std::move(keys));
  summary.set("item_counts", std::move(counts));
  return summary;
}

// Unlike the overload with a fallback, this one lets the caller tell an absent or unusable value
// from a given number.
std::optional<std::uint64_t> unsigned_argument(const json::Value& arguments, std::string_view name) {
  const json::Value* value = arguments.find(name);
  if (value == nullptr || value->kind() != json::Value::Kind::unsigned_int) return std::nullopt;
  return value->as_u64();
}

std::chrono::milliseconds wait_after(const json::Value& arguments) {
  const std::optional<std::uint64_t> value = unsigned_argument(arguments, "wait_after_ms");
  if (!value) return kDefaultWaitAfter;
  // The cap is applied while the value is still unsigned; converting first could turn a huge
  // number into a negative duration. A given 0 stays 0 and makes observe_after skip its timer.
  return std::chrono::milliseconds(
      std::min<std::uint64_t>(*value, static_cast<std::uint64_t>(kMaxWaitAfter.count())));
}

// Translates the action's "settle" and "settle_timeout_ms" into the arguments of observe_screen.
// An out-of-range timeout is moved to the nearest limit, while a "settle" string is passed on
// unchecked.
json::Value post_observation_arguments(const json::Value& arguments) {
  const json::Value* settle = arguments.find("settle");
  std::uint64_t timeout_ms = static_cast<std::uint64_t>(screenshot::kDefaultSettleTimeout.count());
  if (const std::optional<std::uint64_t> given = unsigned_argument(arguments, "settle_timeout_ms"))
    timeout_ms =
        std::clamp<std::uint64_t>(*given, static_cast<std::uint64_t>(screenshot::kMinSettleTimeout.count()),
                                  static_cast<std::uint64_t>(screenshot::kMaxSettleTimeout.count()));
  json::Value observation = json::Object{};
  observation.set("wait_until",
                  settle != nullptr && settle->is_string() ? *settle : json::Value("immediate"));
  observation.set("settle_timeout_ms", timeout_ms);
  return observation;
}

// Adds the capture to the action's result in place. A failed capture never turns the action into a
// failure: it only leaves a shortened "post_observation_error" in `data`.
void merge_post_observation(json::Value& result, const tools::ToolOutcome& observation) {
  if (!result.is_object()) return;
  auto found = result.as_object().find("data");
  if (found == result.as_object().end() || !found->second.is_object()) return;
  json::Value* data = &found->second;
  const auto report = [&](std::string_view error) {
    data->set("post_observation_error", std::string(util::first_chars(error, kMaxPostObservationErrorChars)));
  };
  if (!observation) return report(observation.error().message);
  const json::Value* ok = observation->find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* observed = observation->find("data");
    if (observed == nullptr || !observed->is_object()) return;
    // Status and effect describe the action and must survive the merge; other members of the
    // observation are set over those of the same name.
    for (const auto& [key, value] : observed->as_object())
      if (key != "status" && key != "effect") data->set(key, value);
    return;
  }
  // The more specific "error" is preferred over "summary"; the fixed sentence below is used when
  // neither is a string.
  for (const char* key : {"error", "summary"}) {
    const json::Value* text = observation->find(key);
    if (text != nullptr && text->is_string()) return report(text->as_string());
  }
  report("The post-action screen could not be captured.");
}

// `name`, `arguments` and `result` are held by value across the waits, but `screen` is a reference
// and must outlive the coroutine.
boost::asio::awaitable<tools::ToolOutcome> observe_after(std::string name, json::Value arguments,
                                                         json::Value result,
                                                         const screenshot::ObservationSources& screen) {
  if (!wants_post_observation(name, arguments)) co_return result;
  const json::Value* ok = result.find("ok");
  const bool succeeded = ok != nullptr && ok->is_bool() && ok->as_bool();
  const json::Value* action = arguments.find("action");
  const json::Value* data = result.find("data");
  const json::Value* launched = data != nullptr ? data->find("launch_performed") : nullptr;
  // An "open" that reports failure may still have started the application, for instance when a
  // later step failed. The screen may then have changed, so this case is observed like a success.
  const bool launch = name == "app_control" && action != nullptr && action->is_string() &&
                      action->as_string() == "open" && launched != nullptr && launched->is_bool() &&
                      launched->as_bool();
  if (!succeeded && !launch) co_return result;
  const std::chrono::milliseconds pause = wait_after(arguments);
  // The wait gives the desktop time to react before the capture; it is asynchronous, so the
  // executor's thread stays free meanwhile.
  if (pause.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  const tools::ToolOutcome observation =
      co_await screenshot::observe_screen(screen, post_observation_arguments(arguments));
  merge_post_observation(result, observation);
  co_return result;
}

// `services` is used again after the handler has finished, so it must stay alive until the whole
// coroutine ends.
boost::asio::awaitable<tools::ToolOutcome> execute(std::string name, json::Value arguments,
                                                   const DirectServices& services, std::stop_token stop) {
  if (!tools::is_direct_tool(name)) co_return fail("unknown direct " NUVEL_SYSTEM_NAME " tool: " + name);
  // This stays the answer for a name that is_direct_tool accepts but no branch below handles.
  tools::ToolOutcome outcome = tools::not_available(name);
  if (name == "file_find") {
    outcome = co_await direct_file::run_file_find(arguments);
  } else if (name == "file_open") {
    outcome =
        co_await direct_file::run_file_open(arguments, services.prompts, services.opener, std::move(stop));
  } else if (name.starts_with("system_")) {
    outcome = co_await direct_audio::run_volume_tool(name, arguments, services.audio);
  } else if (direct_window::is_window_tool(name)) {
    // Named before it is awaited: see blocking::run_to_end.
    auto window_tool = [name, arguments] { return direct_window::execute_window_tool(name, arguments); };
    // execute_window_tool is an ordinary synchronous call, so it runs as blocking work; the lambda
    // owns copies because `name` and `arguments` are still needed for observe_after.
    outcome = co_await blocking::run_to_end(window_tool);
  } else if (name == "app_control") {
    outcome = co_await direct_application::execute_app_control(arguments, services, std::move(stop));
  } else if (direct_input::is_input_tool(name)) {
    outcome = co_await direct_input::execute_input_tool(services.input, name, arguments);
  } else {
    co_return outcome;
  }
  // An error text ends the call without a capture, whereas a result object with "ok" false goes on
  // to observe_after, which can still observe a performed launch. Input tools that stop halfway
  // take this exit, and their error text itself asks for a new observation.
  if (!outcome) co_return outcome;
  co_return co_await observe_after(std::move(name), std::move(arguments), std::move(*outcome),
                                   services.observation);
}

}  // namespace nuvel::runtime::direct_tools
