// The fetch of the signed content catalog and its detached signature from the download host: both
// proved and checked (catalog_verification.hpp), the last good pair kept in the content root so that the
// program keeps working while the host cannot be reached, a catalog older than one this PC has accepted
// refused, and the verified catalog left in the content store for the package sync.
//
// The cache pair is rewritten only after a fresh catalog has passed the signature, the catalog rules, the
// validity rules and the replay check, so that an expired or replayed catalog never replaces a good cache.
// The accepted sequence lives in the registry and only grows.
//
// Threading: awaited on the shared asynchronous runtime inside a worker job; the store's mutex is held for
// the replay check, the registry save, the status and the retained catalog, never across a request.
#pragma once

#include <boost/asio/awaitable.hpp>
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
