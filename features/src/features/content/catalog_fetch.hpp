// The fetch of the signed content catalog and its detached signature from the download host: both
// proved and checked (catalog_verification.hpp), the last good pair kept in the content root so that the
// program keeps working while the host cannot be reached, a catalog older than one this PC has accepted
// refused, and the verified catalog left in the content store for the package sync.
//
// The cache pair is rewritten only after a fresh catalog has passed the signature, the catalog rules, the
// validity rules and the sequence checks, so that an expired or replayed catalog never replaces a good
// cache. The accepted sequence lives in the registry and only grows, by at most kMaxCatalogSequenceJump at
// a time.
//
// Threading: awaited on the shared asynchronous runtime inside a worker job; the store's mutex is held for
// the replay check, the registry save, the status and the retained catalog, never across a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "features/content/content_store.hpp"
#include "support/result.hpp"
#include "support/time_format.hpp"

namespace nuvel::content {

inline constexpr std::string_view kCatalogUrlVariable = "NUVEL_CONTENT_CATALOG_URL";
inline constexpr std::size_t kMaxCatalogBytes = 1'048'576;
inline constexpr std::size_t kMaxSignatureBytes = 1'024;
inline constexpr std::string_view kReplayRefusal =
    "Catalog replay rejected: remote sequence is older than this PC.";
// How far one catalog may raise the accepted sequence. The floor only grows, so a signed catalog with a
// runaway sequence (up to 2^64 - 1) would otherwise refuse every later one for good. 2^32 leaves room for
// sequences that count publications or the seconds since 1970, from a new PC's floor of 0 too.
inline constexpr std::uint64_t kMaxCatalogSequenceJump = std::uint64_t{1} << 32;
inline constexpr std::string_view kSequenceJumpRefusal =
    "Catalog sequence rejected: remote sequence is more than 4294967296 ahead of this PC.";

// NUVEL_CONTENT_CATALOG_URL as it stands when set (empty included), else the download host's
// /packages/catalog-v1.json.
std::string catalog_url();

struct CatalogFetchOptions {
  util::WallClock clock = util::system_wall_clock;
};

// Gives the status of the verified catalog (fresh, or the cached pair when the fresh attempt failed) and
// retains it in the store.
boost::asio::awaitable<Result<ContentStatus>> fetch_verified_catalog(const ContentStore& store,
                                                                     CatalogFetchOptions options = {});

}  // namespace nuvel::content
