/*
 * Turns the browser's accessibility nodes, a flat array whose members refer to one another by id,
 * into a filtered JSON element list. The build maps node ids to array positions, seeds an explicit
 * stack with every node, and then walks depth first, so a deep tree costs heap and not call stack.
 * The filters decide what is listed, not what is walked: the children of a dropped node still get
 * their turn. Query, names and roles all pass through normalize_match_text, so they are compared
 * in the same form.
 */
#include "agent/tools/browser/ax_snapshot.hpp"

#include <array>
#include <unordered_map>
#include <vector>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::browser {
namespace {

// Nodes of these roles get no element_id even when they carry a numeric backendDOMNodeId, so they
// are absent from AxSnapshot::nodes too.
constexpr std::array<std::string_view, 3> kNotActionable = {"StaticText", "RootWebArea", "InlineTextBox"};
// Dropped only while their name is empty: a named list or paragraph stays in the result.
constexpr std::array<std::string_view, 8> kUnnamedSkipped = {
    "none", "list", "generic", "listitem", "paragraph", "LineBreak", "LayoutTable", "LayoutTableRow"};
constexpr std::array<std::string_view, 4> kCopiedProperties = {"checked", "disabled", "selected", "expanded"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::string_view name : names)
    if (name == text) return true;
  return false;
}

// The `value` of a {"type", "value"} member such as a node's role or name ("" when not a string).
std::string ax_text(const json::Value& node, std::string_view key) {
  const json::Value* member = node.find(key);
  return member ? std::string(member->string_or_empty("value")) : std::string();
}

bool is_ignored(const json::Value& node) { return node.bool_or("ignored", false); }

// The returned pointer is the whole {"name", "value"} entry inside `node`, valid only as long as
// the node is; null when nothing matches.
const json::Value* property(const json::Value& node, std::string_view name) {
  const json::Value* properties = node.find("properties");
  if (!properties || !properties->is_array()) return nullptr;
  for (const json::Value& entry : properties->as_array()) {
    const json::Value* entry_name = entry.find("name");
    if (entry_name && entry_name->is_string() && entry_name->as_string() == name) return &entry;
  }
  return nullptr;
}

bool is_modal_root(const json::Value& node) {
  if (is_ignored(node)) return false;
  const json::Value* modal = property(node, "modal");
  // The entry's `value` is itself a {"type", "value"} object, so the flag sits two levels down.
  const json::Value* value = modal ? modal->find("value") : nullptr;
  return value && value->bool_or("value", false);
}

}  // namespace

// Collects bytes into a word and joins it on at each whitespace, so leading, trailing and repeated
// blanks vanish: "  Save\n File " becomes "save file". Bytes that do not decode stay in the word
// as they are.
std::string normalize_match_text(std::string_view text) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, at);
    if (decoded.code_point && util::is_unicode_whitespace(*decoded.code_point)) {
      flush();
    } else {
      word.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  // The last word has no whitespace after it to flush it.
  flush();
  return util::to_lower_unicode(joined);
}

AxSnapshot build_ax_snapshot(const json::Value& tree, const std::optional<std::string>& query) {
  AxSnapshot out;
  const json::Value* nodes_member = tree.find("nodes");
  // Stands in when `nodes` is missing or not an array; such a tree gives an empty list that is not
  // truncated.
  static const json::Array kNoNodes;
  const json::Array& nodes = nodes_member && nodes_member->is_array() ? nodes_member->as_array() : kNoNodes;

  std::unordered_map<std::string, std::size_t> position_of;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const json::Value* id = nodes[i].find("nodeId");
    if (id && id->is_string()) position_of[id->as_string()] = i;
  }
  // A query of blanks normalises to the empty string, which every name contains, so it filters
  // nothing out.
  const std::optional<std::string> wanted =
      query ? std::optional(normalize_match_text(*query)) : std::nullopt;

  std::vector<std::size_t> stack;
  // Pushed backwards because the stack pops from its end: node 0 comes out first. Seeding every
  // node, not just the root, also reaches those that no childIds entry names.
  for (std::size_t i = nodes.size(); i-- > 0;) stack.push_back(i);
  // Pushed last, so modal dialogs and their subtrees are walked before the rest of the page.
  for (std::size_t i = nodes.size(); i-- > 0;)
    if (is_modal_root(nodes[i])) stack.push_back(i);
  std::vector<bool> visited(nodes.size(), false);

  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    // A node may be on the stack several times, as a seed, a modal and a child; the first pop
    // wins. This also ends the walk if childIds form a cycle.
    if (visited[at]) continue;
    visited[at] = true;
    const json::Value& node = nodes[at];
    if (const json::Value* children = node.find("childIds"); children && children->is_array()) {
      const json::Array& ids = children->as_array();
      for (std::size_t c = ids.size(); c-- > 0;) {
        if (!ids[c].is_string()) continue;
        auto found = position_of.find(ids[c].as_string());
        if (found != position_of.end()) stack.push_back(found->second);
      }
    }

    // Must stay after the children are pushed, or the contents of an ignored node would lose their
    // place below it.
    if (is_ignored(node)) continue;
    const std::string role = ax_text(node, "role");
    const std::string name = ax_text(node, "name");
    if (role == "InlineTextBox") continue;
    if (name.empty() && one_of(kUnnamedSkipped, role)) continue;
    if (wanted && normalize_match_text(name).find(*wanted) == std::string::npos &&
        normalize_match_text(role).find(*wanted) == std::string::npos)
      continue;

    json::Array& elements = out.elements.as_array();
    // Checked only once a node has passed every filter: exactly 120 matches are not truncated, a
    // 121st sets the flag and ends the walk.
    if (elements.size() == kMaxElements) {
      out.truncated = true;
      return out;
    }
    json::Value element = json::Object{};
    element.set("role", role);
    // Cut only here, after the query was compared with the full name, so a match beyond the cut
    // still counts.
    element.set("name", std::string(util::first_chars(name, kMaxNameChars)));
    for (std::string_view copied : kCopiedProperties) {
      const json::Value* entry = property(node, copied);
      if (!entry) continue;
      const json::Value* value = entry->find("value");
      const json::Value* inner = value ? value->find("value") : nullptr;
      // A property that is present without an inner value is recorded as null, which differs from
      // a property the node lacks.
      element.set(std::string(copied), inner ? *inner : json::Value());
    }
    const json::Value* backend = node.find("backendDOMNodeId");
    if (backend && backend->is_number() && !one_of(kNotActionable, role)) {
      // The size before the push is this element's index, so ids skip numbers: after two
      // StaticText elements, the first button is "e2".
      const std::string id = "e" + std::to_string(elements.size());
      element.set("element_id", id);
      out.nodes.emplace(id, node);
    }
    elements.push_back(std::move(element));
  }
  return out;
}

}  // namespace nuvel::runtime::browser
