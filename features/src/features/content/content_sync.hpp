// The content sync behind the required-files commands: the verified catalog fetched (catalog_fetch.hpp),
// the packages that need installing worked out, each downloaded with resume into downloads/ beside its
// resume record and installed (content_store.hpp), progress reported after every written piece, and the
// final status given. A check only fetches the catalog. Not cancellable: it runs until it ends; packages
// installed before a failure stay installed.
//
// Threading: awaited on the shared asynchronous runtime by one worker job at a time; `progress` is called
// on the HTTP client's thread and must only queue its record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "content/catalog.hpp"
#include "features/content/catalog_fetch.hpp"
#include "features/content/content_store.hpp"
#include "features/content/resumable_download.hpp"
#include "support/result.hpp"

namespace nuvel::content {

struct ContentProgress {
  std::uint64_t downloaded = 0;  // installed this run plus the current .part file, saturating
  std::uint64_t total = 0;       // the sizes of every package this run installs
  std::uint64_t bytes_per_second = 0;
  std::uint64_t eta_seconds = 0;

  friend bool operator==(const ContentProgress&, const ContentProgress&) = default;
};

struct SyncOptions {
  CatalogFetchOptions fetch;
  DownloadLimits limits;
};

// Keeps the .part file only when the resume record beside it matches the entry, and leaves a record of the
// entry behind. Errors: "serialize " + path + ": " + reason, the private-file writer's text.
Result<void> prepare_partial_download(const std::filesystem::path& part, const std::filesystem::path& record,
                                      const CatalogPackage& entry);

boost::asio::awaitable<Result<ContentStatus>> sync_packages(
    const ContentStore& store, bool download, std::function<void(const ContentProgress&)> progress,
    SyncOptions options = {});

}  // namespace nuvel::content
