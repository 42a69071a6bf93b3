// The kind of a content package, as package manifests, registry entries and catalog entries name it. It
// lives with the content records because those are read without the desktop's other records; the desktop's
// records take it from here.
//
// Threading: constants only; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "support/json.hpp"

namespace nuvel::content {

enum class PackageKind : std::uint8_t { character, speech_model };

}  // namespace nuvel::content

namespace nuvel::json {

// The one enumeration of the records whose text holds a hyphen.
template <>
struct EnumDef<content::PackageKind> {
  static constexpr std::array<std::string_view, 2> texts{"character", "speech-model"};
};

}  // namespace nuvel::json
