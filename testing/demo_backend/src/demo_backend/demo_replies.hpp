// The demo backend's assistant: a handful of rules, no language model. It greets, answers a few questions,
// shows emotions, and for a few requests ("what is on my screen", "open the browser at ...", "turn the
// volume down") asks the runtime for the matching tool, so that a confirmation and a tool's effect can be
// seen; a tool's result gives the reply that follows it (or the next tool, for the volume).
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace nuvel::demo {

struct ToolCall {
  std::string name;
  json::Value arguments;  // an object
};

struct DemoReply {
  std::string answer;
  std::string emotion;           // an emotion word of the voice protocol ("joy", "sadness"...), or empty
  std::optional<ToolCall> tool;  // asked for before the answer, which then comes after its result
};

// The reply to what the user said or typed. `spoken` is false for the typed chat, which has no tools: a
// request for one is answered with where to ask it instead.
DemoReply reply_to(std::string_view user_text, bool spoken);

// What a tool.result message says of its outcome: its "summary", or for a failure without one its
// "error", which is where the runtime puts why a tool failed.
std::string tool_result_text(const json::Value& result);

// The reply once `call` has been answered with `result` (the tool.result message: "ok", "summary",
// "data"...): the answer, or the next call.
DemoReply reply_after_tool(const ToolCall& call, const json::Value& result);

// The text lower-cased (ASCII), with every character but letters, digits, spaces and the characters of an
// address (":/.-_?=&%#~+@") dropped and runs of white space made one space, trimmed.
std::string normalised_words(std::string_view text);

}  // namespace nuvel::demo
