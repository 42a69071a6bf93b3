// The manifest of the local web-search helper bundle ("manifest.json" in the bundle folder): the version of
// the line protocol the helper speaks and the path of the bundle's own interpreter. Only the reading lives
// here; the web-search service checks the values and runs the helper.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::web_search {

inline constexpr std::string_view kManifestFileName = "manifest.json";

struct Manifest {
  std::uint32_t protocol = 0;
  std::string python;  // relative to the bundle folder
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Exactly one JSON object with white space around it; both members required, each at most once; unknown
// members skipped. The error is the JSON reader's text.
Result<Manifest> read_manifest(std::string_view text);

}  // namespace nuvel::runtime::web_search

namespace nuvel::json {
template <>
struct RecordDef<runtime::web_search::Manifest> {
  using R = runtime::web_search::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("protocol", &R::protocol), required("python", &R::python));
};
}  // namespace nuvel::json
