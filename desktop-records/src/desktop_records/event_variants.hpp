// The variant matchers for the enumerations that the desktop reads from runtime events (emotion,
// interaction mode, the character's physics quality; their types and texts are the control protocol's).
// A variant text matches byte for byte, case included; anything else is the unknown-variant error naming
// the text and listing the variant texts in index order. Given as bytes, a text that is not valid UTF-8 is
// shown in the error with each bad sequence replaced by U+FFFD.
//
// Threading: stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

template <json::JsonEnum E>
Result<E> visit_variant_str(std::string_view text) {
  if (auto variant = json::enum_from_text<E>(text)) return *variant;
  const auto& texts = json::EnumDef<E>::texts;
  return fail(json::unknown_variant(text, texts.data(), texts.size()).text);
}

template <json::JsonEnum E>
Result<E> visit_variant_bytes(std::string_view bytes) {
  if (auto variant = json::enum_from_text<E>(bytes)) return *variant;
  const auto& texts = json::EnumDef<E>::texts;
  return fail(json::unknown_variant(utf8_lossy(bytes), texts.data(), texts.size()).text);
}

}  // namespace nuvel::records
