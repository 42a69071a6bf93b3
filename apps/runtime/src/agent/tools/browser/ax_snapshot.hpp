// The element list of an observation, built from the browser's full accessibility tree: a depth-first walk
// in document order with modal dialogs first, each node once, containers without a name and ignored nodes
// left out, at most 120 elements with names cut to 512 characters; actionable elements (a numeric
// backendDOMNodeId and a role other than text) get the ids "e0".."e119" by their position in the list.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::size_t kMaxElements = 120;
inline constexpr std::size_t kMaxNameChars = 512;

struct AxSnapshot {
  json::Value elements = json::Array{};
  std::map<std::string, json::Value, std::less<>> nodes;  // element id -> the whole node
  bool truncated = false;
};

// The words of the text joined by single blanks, lower-cased (full Unicode).
std::string normalize_match_text(std::string_view text);

// `tree` is the result of Accessibility.getFullAXTree; a query keeps the nodes whose normalised name or role
// contains it.
AxSnapshot build_ax_snapshot(const json::Value& tree, const std::optional<std::string>& query);

}  // namespace nuvel::runtime::browser
