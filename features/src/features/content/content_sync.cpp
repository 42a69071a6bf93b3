/*
 * Brings the installed content in line with the verified catalog, one package at a time.
 * sync_packages fetches the catalog, works out the required packages, and takes each through
 * download_package and then install_package, stopping at the first error. The catalog and registry
 * are shared state read under the store's mutex, which is not held while a download is awaited.
 * The resume record is settled before the transfer starts, because it decides whether the bytes
 * already in the .part file may be continued.
 */
#include "features/content/content_sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "asio/coroutine_frames.hpp"
#include "content/package_download.hpp"
#include "capabilities/download_host.hpp"
#include "support/file_read.hpp"
#include "support/private_file.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Comparing b with the room left above a avoids a sum that wraps: for a = kMax - 1 and b = 5, 5 >
// 1 gives kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

ContentProgress progress_record(const TransferProgress& piece, std::uint64_t installed, std::uint64_t total) {
  using namespace std::chrono;
  const double elapsed = duration<double>(steady_clock::now() - piece.started).count();
  // A piece may arrive almost at once after the start; the floor of one millisecond keeps the
  // divisor above zero.
  const double divisor = std::max(elapsed, 0.001);
  // Bytes kept from an earlier run are left out of the rate: resuming at 600 and standing at 1000
  // after 2 seconds gives 200 bytes per second, not 500.
  const double rate = static_cast<double>(piece.downloaded - piece.start_offset) / divisor;
  ContentProgress record;
  // The range is tested before the cast, since converting a double that does not fit the integer
  // type is undefined.
  record.bytes_per_second =
      rate <= 0 ? 0 : (rate >= static_cast<double>(kMax) ? kMax : static_cast<std::uint64_t>(rate));
  record.downloaded = saturating_add(installed, piece.downloaded);
  record.total = total;
  const std::uint64_t done = saturating_add(installed, piece.downloaded);
  const std::uint64_t left = total > done ? total - done : 0;
  // Zero stands for an unknown rate as well as for less than a second left, because the division
  // rounds down.
  record.eta_seconds = record.bytes_per_second == 0 ? 0 : left / record.bytes_per_second;
  return record;
}

boost::asio::awaitable<Result<void>> download_package(
    const fs::path& root, const CatalogPackage& entry, std::uint64_t installed, std::uint64_t total,
    const SyncOptions& options, const std::function<void(const ContentProgress&)>& progress,
    const fs::path& part) {
  const fs::path downloads = root / "downloads";
  if (auto made = create_private_folder(root); !made) co_return made.error();
  if (auto made = create_private_folder(downloads); !made) co_return made.error();
  const std::string name = entry.package_id + "-" + entry.version.to_string();
  const fs::path record = downloads / (name + ".json");
  if (auto prepared = prepare_partial_download(part, record, entry); !prepared) co_return prepared.error();
  auto client = downloads::download_client();
  if (!client) co_return fail("create package client: " + client.error().message);
  DownloadTarget target{entry.url, entry.size, part, "package " + entry.package_id};
  // The callback and both counters are captured by value, so the handler moved into the download
  // refers to nothing in this frame. An empty std::function would throw when called, hence the
  // test inside.
  auto on_piece = [progress, installed, total](const TransferProgress& piece) {
    if (progress) progress(progress_record(piece, installed, total));
  };
  co_return co_await download_to_part(**client, std::move(target), options.limits, downloads::route_download_request,
                                      std::move(on_piece));
}

}  // namespace

Result<void> prepare_partial_download(const fs::path& part, const fs::path& record,
                                      const CatalogPackage& entry) {
  const DownloadMetadata expected{entry.package_id, entry.version, entry.url, entry.size, entry.sha256};
  // Only a record that reads, parses and equals the entry in every field keeps the .part file;
  // anything else falls through to a fresh start.
  if (auto text = util::read_file_capped(record, kMaxRecordBytes)) {
    if (auto existing = read_download_metadata(*text); existing && *existing == expected) return {};
  }
  std::error_code ignored;
  // Removal comes before the new record is written, so a stop between the two cannot leave the new
  // record beside the old bytes.
  fs::remove(part, ignored);  // bytes of another file, or of none that can be told
  return private_file::write_atomic(record, write_download_metadata(expected), kContentMetadataLabel);
}

boost::asio::awaitable<Result<ContentStatus>> sync_packages(
    const ContentStore& store, bool download, std::function<void(const ContentProgress&)> progress,
    SyncOptions options) {
  NUVEL_CO_TRY(status, co_await fetch_verified_catalog(store, options.fetch));
  if (!download || status.ready) co_return status;
  NUVEL_CO_TRY(root, store.checked_root());
  std::optional<Catalog> catalog;
  {
    // The catalog is copied out so the lock can end with this block; the same copy later serves
    // the final status.
    auto lock = store.state().mutex.lock();
    catalog = store.state().catalog;
  }
  if (!catalog) co_return fail("verified catalog was not retained");
  std::vector<CatalogPackage> required;
  {
    auto lock = store.state().mutex.lock();
    required = required_packages(*catalog, store.state().registry, root);
  }
  std::uint64_t total = 0;
  for (const CatalogPackage& entry : required) {
    // Tested before the addition, so the total cannot wrap.
    if (entry.size > kMax - total) co_return fail("required download size overflow");
    total += entry.size;
  }
  std::uint64_t installed = 0;
  for (const CatalogPackage& entry : required) {
    const std::string name = entry.package_id + "-" + entry.version.to_string();
    const fs::path part = root / "downloads" / (name + ".part");
    const fs::path record = root / "downloads" / (name + ".json");
    if (auto fetched = co_await download_package(root, entry, installed, total, options, progress, part);
        !fetched) {
      co_return fetched.error();
    }
    if (auto done = install_package(store, entry, part, record); !done) co_return done.error();
    if (entry.size > kMax - installed) co_return fail("download progress overflow");
    // Counted only once the package is installed. With sizes 100 and 50, the second package's
    // progress starts from 100 of 150.
    installed += entry.size;
  }
  // Sent even when nothing was required, with a total of zero.
  if (progress) progress(ContentProgress{total, total, 0, 0});
  auto lock = store.state().mutex.lock();
  co_return content_status(*catalog, store.state().registry, root);
}

}  // namespace nuvel::content
