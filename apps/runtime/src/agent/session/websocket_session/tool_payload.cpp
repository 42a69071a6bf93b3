/*
 * Turns a tool's result into the JSON payload to send, shrinks a payload that is too large, and
 * digests one for the trace. Results and errors are first rebuilt member by member, so anything
 * not named here is left behind. An oversized payload then goes through up to three reductions,
 * each of which swaps "data" and "summary" in a copy and is kept only if the whole copy serialises
 * within the limit. The digest reads back the markers that the reductions wrote. No state is kept
 * between calls, and the inputs are not changed.
 */
#include "agent/session/websocket_session/tool_payload.hpp"

#include <array>

#include "agent/transport/voice_messages/voice_messages.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

constexpr std::string_view kCompletedSummary = "Desktop tool completed.";
constexpr std::string_view kFailedError = "Desktop tool failed.";
constexpr std::string_view kInvalidDataError = "Desktop tool returned invalid data.";

// The reductions write kPartial and kOmitted into "data" and the digest reads them back, so both
// sides must keep using the same keys.
constexpr std::string_view kImage = "_nuvel_image";
constexpr std::string_view kImageError = "_nuvel_image_error";
constexpr std::string_view kPartial = "_nuvel_partial";
constexpr std::string_view kOmitted = "_nuvel_omitted";

// Scalars that the image-only reduction keeps beside the image.
constexpr std::array<std::string_view, 9> kVisualFields = {"status",       "effect",        "observation_id",
                                                           "scope",        "pid",           "window_id",
                                                           "screen_width", "screen_height", kImageError};
// Scalars that the bounded subset keeps.
constexpr std::array<std::string_view, 12> kSubsetFields = {
    "status",    "effect",       "observation_id", "scope", "message", "pid",
    "window_id", "screen_width", "screen_height",  "width", "height",  kImageError};
// The order is a priority: all lists draw on one byte budget in `bounded_subset`, so "windows" is
// served first and "nodes" gets what is left.
constexpr std::array<std::string_view, 4> kSemanticLists = {"windows", "apps", "elements", "nodes"};

// Measures by serialising the whole value, so each call costs a full encoding of it.
std::size_t encoded_size(const json::Value& value) { return json::to_compact(value).size(); }

// The member as a text cut to `max_chars`, when it is a text.
std::optional<std::string> text_member(const json::Value& value, std::string_view key,
                                       std::size_t max_chars) {
  const json::Value* m = value.find(key);
  // A missing member and one of another type give the same empty result, so a caller's fallback
  // covers both.
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(first_chars(m->as_string(), max_chars));
}

// A depth of exactly kMaxToolDataDepth passes. What a refusal means is up to the caller: a failure
// loses its data, a success becomes an error.
bool is_data_object(const json::Value& data) {
  return data.is_object() && voice_messages::json_depth(data) <= kMaxToolDataDepth;
}

// Copies a field of an oversized result into its reduced data: texts cut, scalars as they are, and only
// the image error among the objects.
void copy_field(const json::Value& from, json::Value& to, std::string_view key) {
  const json::Value* m = from.find(key);
  if (m == nullptr) return;
  if (m->is_string()) {
    to.set(std::string(key), std::string(first_chars(m->as_string(), kMaxCopiedTextChars)));
  } else if (m->is_null() || m->is_bool() || m->is_number()) {
    to.set(std::string(key), *m);
  } else if (m->is_object() && key == kImageError) {
    // This object is copied whole and uncut, so the reduced data has no fixed upper size and must
    // still be measured. Arrays and other objects are skipped silently.
    to.set(std::string(key), *m);
  }
}

template <std::size_t N>
void copy_fields(const json::Value& from, json::Value& to, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) copy_field(from, to, key);
}

// Members other than "data" and "summary", such as "ok", stay as they were. A payload that is no
// object is returned unchanged.
json::Value with_data(const json::Value& payload, json::Value data, std::string_view summary) {
  if (!payload.is_object()) return payload;
  json::Value candidate = payload;
  candidate.set("data", std::move(data));
  candidate.set("summary", summary);
  return candidate;
}

// The data must hold kImage, because the result of `find` is dereferenced unchecked; the caller
// tests for it first.
json::Value image_only(const json::Value& data) {
  json::Value reduced = json::Object{};
  reduced.set(std::string(kImage), *data.find(kImage));
  copy_fields(data, reduced, kVisualFields);
  reduced.set(std::string(kPartial), true);
  reduced.set(std::string(kOmitted), "semantic_state_due_to_protocol_limit");
  return reduced;
}

// Works on a copy and leaves all other fields uncut, so this reduction helps only when the image
// made up enough of the excess.
json::Value without_image(const json::Value& data) {
  json::Value reduced = data;
  reduced.as_object().erase(std::string(kImage));
  reduced.set(std::string(kPartial), true);
  reduced.set(std::string(kOmitted), "image_due_to_protocol_limit");
  return reduced;
}

json::Value bounded_subset(const json::Value& data) {
  json::Value reduced = json::Object{};
  copy_fields(data, reduced, kSubsetFields);
  // Counts across all lists, not per list: if "windows" takes 1,000,000 bytes, the later lists
  // share the remaining 200,000.
  std::size_t taken_bytes = 0;
  for (std::string_view list : kSemanticLists) {
    const json::Value* items = data.find(list);
    if (items == nullptr || !items->is_array()) continue;
    json::Array taken;
    for (const json::Value& item : items->as_array()) {
      if (taken.size() >= kMaxSubsetItemsPerList) break;
      const std::size_t size = encoded_size(item);
      // Stops this list at the first item that does not fit, so what is kept is an unbroken run
      // from its start. With 1,150,000 bytes taken, an item of 60,000 ends the list, but a later
      // list may still use the 50,000 left.
      if (taken_bytes + size > kMaxSubsetItemBytes) break;
      taken_bytes += size;
      taken.push_back(item);
    }
    // A list of which nothing was taken gets neither its key nor a total.
    if (taken.empty()) continue;
    reduced.set(std::string(list), std::move(taken));
    // The total counts the original items: of 300 windows at most 128 are kept, and
    // "_nuvel_windows_total" is 300.
    reduced.set("_nuvel_" + std::string(list) + "_total", items->as_array().size());
  }
  reduced.set(std::string(kPartial), true);
  reduced.set(std::string(kOmitted), "oversized_fields_due_to_protocol_limit");
  return reduced;
}

}  // namespace

// The result is a view into `text` and lives only as long as its storage. With "héllo" and a
// maximum of 2, `pos` advances by 1 and then by 2, which gives the 3 bytes of "hé".
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < max_chars; ++chars)
    pos += util::decode_utf8_at(text, pos).length;
  return text.substr(0, pos);
}

json::Value tool_result_payload(const json::Value& result) {
  json::Value payload = json::Object{};
  const json::Value* ok = result.find("ok");
  // Only a boolean false makes a failure; a missing "ok" or one of another type takes the success
  // path below.
  if (ok != nullptr && ok->is_bool() && !ok->as_bool()) {
    payload.set("ok", false);
    payload.set("summary", text_member(result, "summary", kMaxToolSummaryChars).value_or(""));
    payload.set("error",
                text_member(result, "error", kMaxToolErrorChars).value_or(std::string(kFailedError)));
    if (auto code = text_member(result, "code", kMaxToolCodeChars)) payload.set("code", std::move(*code));
    if (auto effect = text_member(result, "effect", kMaxToolEffectChars))
      payload.set("effect", std::move(*effect));
    if (const json::Value* retryable = result.find("retryable"); retryable && retryable->is_bool())
      payload.set("retryable", *retryable);
    // Unusable data is dropped here rather than reported, so that the tool's own error text still
    // gets through.
    if (const json::Value* data = result.find("data"); data && is_data_object(*data))
      payload.set("data", *data);
    return payload;
  }
  const json::Value* data = result.find("data");
  const json::Value empty = json::Object{};
  // Missing data counts as an empty object, while data that is present but no object, null
  // included, is refused. `empty` is a named local because the pointer is used until the payload
  // is built.
  if (data == nullptr) data = &empty;
  if (!is_data_object(*data)) return tool_error_payload(kInvalidDataError);
  payload.set("ok", true);
  payload.set("summary",
              text_member(result, "summary", kMaxToolSummaryChars).value_or(std::string(kCompletedSummary)));
  payload.set("data", *data);
  return payload;
}

json::Value tool_error_payload(std::string_view error) {
  json::Value payload = json::Object{};
  payload.set("ok", false);
  payload.set("error", first_chars(error, kMaxToolErrorChars));
  return payload;
}

std::optional<json::Value> visual_tool_result_payload(const json::Value& payload) {
  const json::Value* data = payload.find("data");
  if (data == nullptr || !data->is_object() || data->find("mcp") != nullptr) return std::nullopt;
  // Measures the whole candidate, not only its data, since the limit applies to the complete
  // payload.
  const auto fits = [](const json::Value& candidate) {
    return encoded_size(candidate) <= kMaxToolResultBytes;
  };
  // The image has priority over the semantic state; if it is too large even with the few scalars
  // beside it, the next step drops it instead.
  if (data->find(kImage) != nullptr) {
    json::Value candidate = with_data(payload, image_only(*data),
                                      "Desktop returned visual state; oversized semantic state was omitted.");
    if (fits(candidate)) return candidate;
  }
  json::Value candidate = with_data(payload, without_image(*data),
                                    "Desktop returned semantic state; the oversized image was omitted.");
  if (fits(candidate)) return candidate;
  // The last resort caps list items at half of kMaxToolResultBytes, which leaves the rest for
  // fields and texts. The check after it is still needed because an image error is copied uncut.
  candidate = with_data(payload, bounded_subset(*data),
                        "Desktop returned a bounded semantic subset of oversized state.");
  if (fits(candidate)) return candidate;
  return std::nullopt;
}

json::Value trimmed_tool_result_payload(const json::Value& payload) {
  const json::Value* data = payload.find("data");
  // A null value takes the place of data that is missing or no object, so the lookups below need
  // no separate branch.
  const json::Value no_data;
  if (data == nullptr || !data->is_object()) data = &no_data;
  json::Value digest = json::Object{};
  digest.set("encoded_bytes", encoded_size(payload));
  for (std::string_view key : {"ok", "summary", "error", "code", "effect", "retryable"})
    digest.set(std::string(key), payload.member_or_null(key));
  digest.set("status", data->member_or_null("status"));
  digest.set("partial", data->member_or_null(kPartial));
  digest.set("omitted", data->member_or_null(kOmitted));
  digest.set("has_visual", data->is_object() && data->find(kImage) != nullptr);
  return digest;
}

}  // namespace nuvel::runtime::websocket_session
