// The documents the JSON benchmarks read and write, built the same way on every run so that runs compare:
// the two kinds of control-protocol event line the runtime writes most, a caption delta of the voice socket
// at its 64 KiB text limit, and a large tool result of the kind a screen observation gives.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime_protocol/runtime_control.hpp"

namespace nuvel::bench {

struct JsonInput {
  std::string name;  // the benchmark's argument label, such as "event_line"
  std::string text;
};

// A `status` event line, as the controller writes it after a state change.
runtime_control::RuntimeEventEnvelope status_event();
// A `character_state` event line with every optional member filled (gaze, expression, motion).
runtime_control::RuntimeEventEnvelope character_state_event();

// An `assistant.delta` message whose "text" fills the message to `total_bytes`: prose with quotes, line
// feeds and non-ASCII letters, so the reader meets escapes and multi-byte characters.
std::string assistant_delta_message(std::size_t total_bytes);

// A `tool.result` message of about `total_bytes`: a Base64 screen image and a list of UI elements with
// their names, roles and bounds.
std::string tool_result_message(std::size_t total_bytes);

// An `assistant.delta` message of about `total_bytes` whose text is nearly all escapes, a short letter
// between each two.
std::string escaped_string_message(std::size_t total_bytes);

// The inputs in table order: event_line, character_state, assistant_delta_64k, tool_result_2m,
// escaped_string_2500k.
const std::vector<JsonInput>& json_inputs();

}  // namespace nuvel::bench
