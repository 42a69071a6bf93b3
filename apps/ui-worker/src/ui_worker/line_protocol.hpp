// The UI worker's side of its line protocol: the ready line {"ready":true} first, then for every request
// line {"id", "request"} one response line {"id", "result"}, each ended by a carriage return and a line
// feed, strictly alternating. The end of input ends the worker normally; a line that breaks the protocol
// (over 65,536 characters, not JSON, an "id" that is no text of at most 128 characters) ends it with exit
// status 1, so that the host sees its output close.
//
// Threading: runs on the calling thread until the input ends; blocks on the two descriptors.
#pragma once

#include <cstddef>
#include <functional>

#include "support/json.hpp"

namespace nuvel::ui_worker {

inline constexpr std::size_t kMaxRequestChars = 65'536;
inline constexpr std::size_t kMaxIdChars = 128;

// The exit status of the worker: 0 at the end of input, 1 when the protocol broke or the output failed.
int serve_lines(int input, int output, const std::function<json::Value(const json::Value& request)>& handle);

}  // namespace nuvel::ui_worker
