// The resume record `download.json` kept beside a partly downloaded application installer: the version,
// address, size and digest the partial bytes belong to. The updater reads it before it resumes a download
// and writes it afresh afterwards. A strict record: an unknown key fails the read. The address is kept as
// text, unparsed; checking it is the updater's job.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

// Its own namespace beside nuvel::content, because a package download's resume record has the same name.
namespace nuvel::content::app_update {

struct DownloadMetadata {
  content::SemVer version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  friend bool operator==(const DownloadMetadata&, const DownloadMetadata&) = default;
};

// Reads the whole text of `download.json`.
Result<DownloadMetadata> read_download_metadata(std::string_view text);
// The file's text: pretty, all four keys, no line break at the end.
std::string write_download_metadata(const DownloadMetadata& metadata);

}  // namespace nuvel::content::app_update

namespace nuvel::json {

template <>
struct RecordDef<content::app_update::DownloadMetadata> {
  using R = content::app_update::DownloadMetadata;
  static constexpr std::string_view name = "DownloadMetadata";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(required("version", &R::version), required("url", &R::url),
                                                 required("size", &R::size), required("sha256", &R::sha256));
};

}  // namespace nuvel::json
