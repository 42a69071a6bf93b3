// The `tool.result` payload of a tool's result value: the members the backend may see, with their texts
// bounded; the reduction of a payload above the protocol limit to an image or a bounded semantic subset;
// and the small digest of a sent payload that the session trace keeps instead of the payload itself.
//
// Threading: pure functions of their inputs; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace nuvel::runtime::websocket_session {

// Serialised `tool.result` texts above this are reduced before they are sent; the voice socket's own
// message limit is a little higher.
inline constexpr std::size_t kMaxToolResultBytes = 2'400'000;
// Characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxToolSummaryChars = 2'048;
inline constexpr std::size_t kMaxToolErrorChars = 2'048;
inline constexpr std::size_t kMaxToolCodeChars = 128;
inline constexpr std::size_t kMaxToolEffectChars = 64;
inline constexpr std::size_t kMaxCopiedTextChars = 2'048;
inline constexpr std::size_t kMaxToolDataDepth = 32;
// The bounded semantic subset: items per list, and serialised bytes of the items of all lists together.
inline constexpr std::size_t kMaxSubsetItemsPerList = 128;
inline constexpr std::size_t kMaxSubsetItemBytes = 1'200'000;

// The first `max_chars` characters of the text, never split inside a character; a byte that begins no
// well-formed sequence counts as one character.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The payload object for a tool's result value: {"ok", "summary", "data"} for a success, or the failure's
// "ok", "summary", "error", "code", "effect", "retryable" and "data"; nothing else of the value.
json::Value tool_result_payload(const json::Value& result);

// The payload object for a tool's error text: {"ok": false, "error": the text cut to 2,048 characters}.
json::Value tool_error_payload(std::string_view error);

// A reduced copy of an oversized payload whose serialised text is at most kMaxToolResultBytes, or nothing
// when its "data" is no object, carries "mcp", or cannot be reduced enough.
std::optional<json::Value> visual_tool_result_payload(const json::Value& payload);

// The trace digest of a payload: its encoded size and its top-level and status members, never its data.
json::Value trimmed_tool_result_payload(const json::Value& payload);

}  // namespace nuvel::runtime::websocket_session
