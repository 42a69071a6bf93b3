/*
 * Downloads the catalog and its signature, verifies them and falls back to the cached pair when
 * that attempt fails. A fresh catalog then passes the validity rules and an early sequence check
 * before it is written to the cache, and a cached one goes through the same verification and
 * validity rules. Both paths end in accept, which alone raises the registry's sequence and retains
 * the catalog. The store's mutex is taken only in short, non-suspending functions, so no lock is
 * held across a co_await.
 */
#include "features/content/catalog_fetch.hpp"

#include <cstdlib>
#include <optional>

#include "asio/coroutine_frames.hpp"
#include "capabilities/download_host.hpp"
#include "features/content/catalog_verification.hpp"
#include "features/content/signature.hpp"
#include "support/file_read.hpp"
#include "support/utf8.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheFile = "catalog-cache.json";
constexpr std::string_view kCacheSignatureFile = "catalog-cache.json.sig";

// The raw bytes travel with the parsed catalog because the signature covers exactly those bytes; a
// catalog written out anew might not match it.
struct FreshCatalog {
  std::string bytes;
  std::string signature;
  Catalog catalog;
};

// One GET of the download host; the body capped at `cap` (one byte more is read to tell).
boost::asio::awaitable<Result<std::string>> fetch_body(const http::Client& client, const std::string& url,
                                                       std::size_t cap, std::string_view download_lead,
                                                       std::string_view read_lead,
                                                       std::string_view too_large) {
  http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  request.max_body_bytes = cap;
  request.max_error_body_bytes = 65'536;
  request.redirects = http::RedirectPolicy::limited(10);
  downloads::route_download_request(request);
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    const http::Failure& failure = reply.error();
    // The size text is kept for successful replies. An oversized error page falls through to the
    // messages below.
    if (failure.kind == http::FailureKind::too_large && http::is_success_status(failure.status))
      co_return fail(std::string(too_large));
    // Once the head has arrived the request itself worked, so the failure is reported as one of
    // reading, not of downloading.
    if (failure.head_received) co_return fail(std::string(read_lead) + failure.message);
    co_return fail(std::string(download_lead) + failure.message);
  }
  // Only 4xx and 5xx are refused here. The body of any other status goes back to the caller, where
  // the signature check decides.
  if (reply->status >= 400 && reply->status <= 599)
    co_return fail(std::string(download_lead) + "HTTP status " + http::status_text(reply->status));
  co_return std::move(reply->body);
}

boost::asio::awaitable<Result<FreshCatalog>> fetch_fresh(const std::string& url) {
  // Line breaks are refused along with other schemes, so the URL cannot split a request into extra
  // header lines.
  if (!url.starts_with("https://") || url.find_first_of("\r\n") != std::string::npos)
    co_return fail("content catalog URL must use HTTPS");
  auto client = downloads::download_client();
  if (!client) co_return fail("create catalog client: " + client.error().message);
  NUVEL_CO_TRY(bytes,
               co_await fetch_body(**client, url, kMaxCatalogBytes, "download content catalog: ",
                                   "read content catalog: ", "content catalog exceeds the size limit"));
  // ".sig" is appended to the whole URL text, so "catalog-v1.json" is paired with
  // "catalog-v1.json.sig".
  NUVEL_CO_TRY(signature,
               co_await fetch_body(**client, url + ".sig", kMaxSignatureBytes, "download catalog signature: ",
                                   "read catalog signature: ", "catalog signature exceeds the size limit"));
  if (!util::is_valid_utf8(signature)) co_return fail("catalog signature is not UTF-8");
  NUVEL_CO_TRY(catalog, content::verify_and_parse_catalog(bytes, signature, content::catalog_public_key()));
  co_return FreshCatalog{std::move(bytes), std::move(signature), std::move(catalog)};
}

// The catalog's sequence against the floor: not below it (a replay), nor so far above it that no later
// catalog could follow.
Result<void> check_sequence(std::uint64_t sequence, std::uint64_t floor) {
  // Must come first, since the subtraction below is unsigned: with a floor of 7, a sequence of 5
  // would wrap to 2^64 - 2. An equal sequence passes, so the same catalog can be fetched again.
  if (sequence < floor) return fail(std::string(kReplayRefusal));
  if (sequence - floor > kMaxCatalogSequenceJump) return fail(std::string(kSequenceJumpRefusal));
  return {};
}

// An early look that keeps a refused catalog out of the cache. The lock is released on return and
// the floor may rise before accept runs, which is why accept checks again.
Result<void> check_floor(const ContentStore& store, const Catalog& catalog) {
  auto lock = store.state().mutex.lock();
  return check_sequence(catalog.catalog_sequence, store.state().registry.catalog_sequence);
}

// Raises and saves the accepted sequence, computes the status and retains the catalog, under the lock.
Result<ContentStatus> accept(const ContentStore& store, const fs::path& root, Catalog catalog) {
  auto lock = store.state().mutex.lock();
  Registry& registry = store.state().registry;
  if (auto sequence = check_sequence(catalog.catalog_sequence, registry.catalog_sequence); !sequence)
    return sequence.error();
  // An unchanged sequence needs no save, so a repeated fetch of the same catalog does not write
  // the registry.
  if (catalog.catalog_sequence != registry.catalog_sequence) {
    // A failed save keeps the raised sequence in memory, so that the floor holds for this run and is
    // written with the next save.
    registry.catalog_sequence = catalog.catalog_sequence;
    if (auto saved = save_registry(root, registry); !saved) return saved.error();
  }
  // The status is computed while `catalog` still holds its contents; the next line moves them into
  // the store.
  ContentStatus status = content_status(catalog, registry, root);
  store.state().catalog = std::move(catalog);
  return status;
}

}  // namespace

std::string catalog_url() {
  // The temporary string supplies the terminating zero that getenv needs and a string_view does
  // not promise. A value that is not UTF-8 is ignored, while an empty one is returned and then
  // fails the HTTPS test in fetch_fresh.
  if (const char* value = std::getenv(std::string(kCatalogUrlVariable).c_str()); value != nullptr) {
    if (util::is_valid_utf8(value)) return value;
  }
  return downloads::download_host_url("/packages/catalog-v1.json");
}

boost::asio::awaitable<Result<ContentStatus>> fetch_verified_catalog(const ContentStore& store,
                                                                     CatalogFetchOptions options) {
  NUVEL_CO_TRY(root, store.checked_root());
  Result<FreshCatalog> fresh = co_await fetch_fresh(catalog_url());
  // Any failure of the fresh attempt leads here, a bad signature as well as an unreachable host.
  if (!fresh) {
    auto cached_bytes = util::read_file_capped(root / kCacheFile, kMaxCatalogBytes);
    auto cached_signature = util::read_file_capped(root / kCacheSignatureFile, kMaxSignatureBytes);
    // Half a pair cannot be verified, so the error of the fetch is reported, not that of the
    // cache.
    if (!cached_bytes || !cached_signature) co_return fresh.error();
    auto cached =
        content::verify_and_parse_catalog(*cached_bytes, *cached_signature, content::catalog_public_key());
    if (!cached) co_return fail("cached content catalog is invalid: " + cached.error().message);
    if (auto valid = check_catalog_validity(*cached, options.clock); !valid) co_return valid.error();
    // The sequence floor applies to the cache too: a cached catalog older than the accepted
    // sequence is refused.
    co_return accept(store, root, std::move(*cached));
  }
  // From here on there is no way back to the cache: a verified catalog that has expired or fails
  // the floor ends the call with its error.
  if (auto valid = check_catalog_validity(fresh->catalog, options.clock); !valid) co_return valid.error();
  if (auto floor = check_floor(store, fresh->catalog); !floor) co_return floor.error();
  if (auto made = create_private_folder(root); !made) co_return made.error();
  if (auto written = write_cache_file(root / kCacheFile, fresh->bytes); !written) co_return written.error();
  if (auto written = write_cache_file(root / kCacheSignatureFile, fresh->signature); !written)
    co_return written.error();
  co_return accept(store, root, std::move(fresh->catalog));
}

}  // namespace nuvel::content
