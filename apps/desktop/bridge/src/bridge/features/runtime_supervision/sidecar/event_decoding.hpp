// The desktop's reading of one runtime event line. The control protocol's reader does the work (strict
// shapes, exact enumeration names, the shared value checks); this is the one place the supervision calls
// it, so the event reader and the tests of the supervision agree on what a line means.
//
// Threading: pure; any thread (the event reader thread calls it once per line).
#pragma once

#include <string_view>

#include "runtime_protocol/runtime_control.hpp"

namespace nuvel::desktop::sidecar {

using runtime_control::RuntimeEventDecodeError;
using runtime_control::RuntimeEventEnvelope;

// `line` is one line with its line end removed. A line over 65,536 bytes is refused before it is parsed.
inline runtime_control::DecodeResult<RuntimeEventEnvelope> decode_event_line(std::string_view line) {
  return runtime_control::decode_event_line(line);
}

}  // namespace nuvel::desktop::sidecar
