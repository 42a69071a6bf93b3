/*
 * Picks the assistant's answer by matching phrases, the first matching rule winning, and carries
 * tool use through to a closing sentence. reply_to gives either text with an emotion or a tool
 * call; that call and its result then go to reply_after_tool, which gives text or, after reading
 * the volume, a second call. Nothing is remembered between the two functions: what the later step
 * needs travels in the ToolCall and the result.
 */
#include "demo_backend/demo_replies.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace nuvel::demo {

namespace {

// Punctuation that normalised_words keeps, so that "example.com" stays one word and does not
// become "examplecom".
constexpr std::string_view kAddressCharacters = ":/.-_?=&%#~+@";
constexpr std::uint64_t kVolumeStep = 20;

// The added spaces let a phrase match at the very start or end too. The text must come from
// normalised_words: phrases are lower case with single spaces, so "Good  morning" would not match
// as typed.
bool has_words(std::string_view text, std::string_view words) {
  // Whole words only: "hi" is not found in "this".
  const std::string padded = " " + std::string(text) + " ";
  return padded.find(" " + std::string(words) + " ") != std::string::npos;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return has_words(text, p); });
}

std::vector<std::string> split_on_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // built.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The address after "at" or "to" in the user's own words (its letter case kept), without the punctuation
// that ends a sentence or the quotes around it; https:// is put before an address without a scheme.
std::optional<std::string> address_in(std::string_view original) {
  const std::vector<std::string> tokens = split_on_space(original);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string word = lower(tokens[i]);
    if (word != "at" && word != "to") continue;
    std::string address = tokens[i + 1];
    while (!address.empty() && std::string_view(".,!?;:\"')").find(address.back()) != std::string_view::npos)
      address.pop_back();
    while (!address.empty() && (address.front() == '"' || address.front() == '\'' || address.front() == '('))
      address.erase(address.begin());
    if (address.empty() || address.find('.') == std::string::npos) continue;
    if (address.find("://") == std::string::npos) address = "https://" + address;
    return address;
  }
  return std::nullopt;
}

DemoReply answer(std::string text, std::string emotion = {}) {
  return {std::move(text), std::move(emotion), {}};
}

DemoReply call(std::string name, json::Value arguments = json::Value(json::Object{})) {
  return {{}, {}, ToolCall{std::move(name), std::move(arguments)}};
}

constexpr std::string_view kWhatIKnow =
    "I am the demo backend, so I know only a few phrases: say hello, ask me what is on your screen, ask me "
    "to open the browser at an address, or to turn the volume down.";

}  // namespace

// Gives the lower-case, single-spaced form the phrase rules compare against. A space is only noted
// when seen and written before the next kept character, so none appears at the start or for
// trailing blanks: "  Hello,  World?" becomes "hello world".
std::string normalised_words(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte)) {
      space = !out.empty();
      continue;
    }
    if (!std::isalnum(byte) && kAddressCharacters.find(c) == std::string_view::npos && c != '\'') continue;
    if (space) out.push_back(' ');
    space = false;
    out.push_back(static_cast<char>(std::tolower(byte)));
  }
  // A sentence's last full stop or question mark is no part of its last word.
  while (!out.empty() && (out.back() == '.' || out.back() == '?')) out.pop_back();
  return out;
}

// Matching uses the normalised text. Tool requests are tested before small talk, so "hi, what is
// on my screen" leads to the screen call and not to a greeting.
DemoReply reply_to(std::string_view user_text, bool spoken) {
  const std::string text = normalised_words(user_text);
  if (text.empty()) return answer("I did not catch that. Could you say it again?");

  const bool screen = has_any(text, {"on my screen", "on the screen", "look at my screen", "see my screen"});
  const bool browser = has_words(text, "browser") && has_any(text, {"open", "show"});
  const bool volume_down =
      has_words(text, "volume") && has_any(text, {"down", "lower", "quieter", "decrease", "reduce"});
  // Typed requests get this hint instead of a tool call; only spoken ones go on to the calls
  // below.
  if ((screen || browser || volume_down) && !spoken) {
    return answer(
        "I can do that when you ask me aloud: open the overlay, hold the push-to-talk key and say it.");
  }
  // Screen comes before browser: "show the browser on my screen" satisfies both and is taken as a
  // screen request.
  if (screen) return call("screen_observe");
  if (browser) {
    // Taken from the user's own text because the normalised one is lower case, which would alter a
    // path such as example.com/ReadMe.
    const std::optional<std::string> address = address_in(user_text);
    if (!address)
      return answer("Which address should I open? Say, for example: open the browser at example.com.");
    json::Value arguments(json::Object{});
    arguments.set("url", *address);
    return call("open_in_browser", std::move(arguments));
  }
  // The new level depends on the present one, so the volume is read first; reply_after_tool works
  // out the level and asks for the change.
  if (volume_down) return call("system_get_volume");

  // From here the order decides between phrases that occur together: "hello, how are you" gets the
  // greeting, and "thanks, bye" gets the thanks.
  if (has_any(text, {"hello", "hi", "hey", "good morning", "good evening", "good afternoon"}))
    return answer("Hello! It is lovely to see you. What shall we do today?", "joy");
  if (has_any(text, {"how are you", "how are you doing"}))
    return answer("I am doing great, thank you for asking!", "joy");
  if (has_any(text, {"who are you", "your name", "what are you"}))
    return answer("I am your Nuvel companion. Right now I am talking to you through the demo backend.");
  if (has_any(text, {"thank you", "thanks"})) return answer("You are very welcome!", "joy");
  if (has_any(text, {"sad", "tired", "bad day", "lonely"}))
    return answer("Oh no, I am sorry to hear that. I am here with you.", "sadness");
  if (has_any(text, {"joke", "funny"}))
    return answer("Why did the computer go to the doctor? It had a virus!", "joy");
  if (has_any(text, {"wow", "surprise", "guess what"})) return answer("Really? Tell me more!", "surprise");
  if (has_any(text, {"scary", "afraid", "spider"})) return answer("Eek! That sounds frightening.", "fear");
  if (has_any(text, {"angry", "annoying", "hate"}))
    return answer("Grr, that would make me cross too.", "anger");
  if (has_any(text, {"bye", "goodbye", "good night", "see you"}))
    return answer("Goodbye! See you soon.", "joy");
  if (has_any(text, {"help", "what can you do"})) return answer(std::string(kWhatIKnow));
  return answer("You said: " + std::string(user_text.substr(0, 200)) + ". " + std::string(kWhatIKnow));
}

// The summary is preferred and the error is the fallback; with neither, the text is empty.
std::string tool_result_text(const json::Value& result) {
  const std::string_view summary = result.string_or_empty("summary");
  return std::string(summary.empty() ? result.string_or_empty("error") : summary);
}

// Continues after a tool has run, choosing by the tool's name. The result counts as a success only
// if "ok" is a true boolean; a missing "ok" or one of another type is a failure.
DemoReply reply_after_tool(const ToolCall& tool, const json::Value& result) {
  const json::Value* ok_member = result.find("ok");
  const bool ok = ok_member != nullptr && ok_member->is_bool() && ok_member->as_bool();
  const std::string summary = tool_result_text(result);
  const json::Value* data = result.find("data");

  if (tool.name == "screen_observe") {
    if (!ok) return answer("I could not look at your screen: " + summary, "sadness");
    return answer("I had a look at your screen. " + summary, "surprise");
  }
  if (tool.name == "open_in_browser") {
    const std::string address(tool.arguments.string_or_empty("url"));
    if (!ok) return answer("I did not open " + address + ". " + summary);
    return answer("There you go, I opened " + address + " in your browser.", "joy");
  }
  if (tool.name == "system_get_volume") {
    const json::Value* level = data != nullptr ? data->find("volume_percent") : nullptr;
    // Only an unsigned integer is accepted, since the step below is unsigned arithmetic; a missing
    // or negative level ends in this answer even when the tool reported success.
    if (!ok || level == nullptr || level->kind() != json::Value::Kind::unsigned_int)
      return answer("I could not read the volume: " + summary, "sadness");
    json::Value arguments(json::Object{});
    // Stops at zero, as an unsigned subtraction would wrap round: 50 becomes 30, while 20 and 15
    // both become 0.
    arguments.set("volume_percent", level->as_u64() > kVolumeStep ? level->as_u64() - kVolumeStep : 0);
    return call("system_set_volume", std::move(arguments));
  }
  if (tool.name == "system_set_volume") {
    if (!ok) return answer("I could not change the volume: " + summary, "sadness");
    // The percentage spoken is the one requested in the call's arguments, not one read from the
    // result.
    const json::Value* level = tool.arguments.find("volume_percent");
    const std::uint64_t percent =
        level != nullptr && level->kind() == json::Value::Kind::unsigned_int ? level->as_u64() : 0;
    return answer("Done, the volume is down to " + std::to_string(percent) + " percent.", "joy");
  }
  // Reached for a tool name that none of the branches above handles.
  return answer(ok ? "Done." : "That did not work: " + summary);
}

}  // namespace nuvel::demo
