// The resume record of a package download that has not finished, kept as a `.json` file beside its `.part`
// file: the package, version, address, size and digest the partial bytes belong to. The downloader reads
// it before each download to decide whether the partial bytes may be kept, then writes it afresh. The
// address is kept as text, unparsed; checking it is the downloader's job.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

// Not the installer download's record of the same name (app_update::DownloadMetadata), which has no package
// id and refuses unknown keys.
struct DownloadMetadata {
  std::string package_id;
  SemVer version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  friend bool operator==(const DownloadMetadata&, const DownloadMetadata&) = default;
};

// Reads the whole text of a resume record; unknown keys are skipped.
Result<DownloadMetadata> read_download_metadata(std::string_view text);
// The file's text: pretty, all five keys, no line break at the end.
std::string write_download_metadata(const DownloadMetadata& metadata);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct RecordDef<content::DownloadMetadata> {
  using R = content::DownloadMetadata;
  static constexpr std::string_view name = "DownloadMetadata";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("package_id", &R::package_id), required("version", &R::version),
                      required("url", &R::url), required("size", &R::size), required("sha256", &R::sha256));
};

}  // namespace nuvel::json
