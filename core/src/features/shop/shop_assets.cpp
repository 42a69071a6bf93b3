/*
 * Downloads one shop image or video over HTTP and returns its bytes, content type and final
 * address. fetch_shop_asset checks the address, then sends one request per hop, built by
 * asset_request with redirects turned off. When an answer redirects, next_hop checks the target
 * before the loop asks for it. A single deadline covers the whole chain.
 */
#include "features/shop/shop_assets.hpp"

#include <boost/url.hpp>
#include <optional>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "capabilities/download_host.hpp"
#include "capabilities/http_client.hpp"
#include "capabilities/web_url.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/shop/hosted_catalog.hpp"

namespace nuvel::shop {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

// An error body above this cap is still reported by its HTTP status: fetch_shop_asset tells the
// two too_large cases apart by the status.
constexpr std::uint64_t kMaxAssetErrorBodyBytes = 65'536;

// The limits are written out in the text, so a change to the caps behind shop_asset_cap needs one
// here too.
std::string too_large_text(ShopAssetKind kind) {
  return kind == ShopAssetKind::image ? "The shop image exceeds the 8 MiB limit."
                                      : "The shop video exceeds the 32 MiB limit.";
}

http::Request asset_request(std::string url, ShopAssetKind kind, std::chrono::milliseconds remaining) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {
      {"Accept", kind == ShopAssetKind::image ? "image/*" : "video/*"},
      {std::string(auth::kClientVersionHeaderName), std::string(auth::kClientVersionHeaderValue)}};
  request.connect_timeout = kAssetConnectTimeout;
  // The time left for the whole chain, so a redirect does not start the clock again.
  request.total_timeout = remaining;
  request.max_body_bytes = shop_asset_cap(kind);
  request.max_error_body_bytes = kMaxAssetErrorBodyBytes;
  request.redirects = http::RedirectPolicy::none();
  downloads::route_download_request(request);
  return request;
}

// Where a redirect of an asset leads, resolved against the hop it came from and held to the asset rule.
Result<urls::url> next_hop(const urls::url& from, std::string_view location, std::size_t requested) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return fail("invalid redirect location: " + reference.error().message());
  urls::url resolved;
  if (auto joined = urls::resolve(from, *reference, resolved); !joined)
    return fail("invalid redirect location: " + joined.error().message());
  auto next = web_url::parse_web_url(resolved.buffer());
  if (!next || !check_catalog_url(*next, "redirected asset URL"))
    return fail(std::string(kAssetRedirectLeftOrigin));
  // `requested` counts the requests already sent, the first included. With a cap of 3, the third
  // answer may no longer redirect. A target that breaks the address rule is reported before this
  // limit.
  if (requested >= kMaxAssetRequests) return fail(std::string(kTooManyAssetRedirects));
  return std::move(*next);
}

}  // namespace

std::uint64_t shop_asset_cap(ShopAssetKind kind) {
  return kind == ShopAssetKind::image ? kMaxShopImageBytes : kMaxShopVideoBytes;
}

// `address` is read only at the start, but an awaitable starts lazily, so the viewed text must
// live until the coroutine first runs.
asio::awaitable<Result<ShopAsset>> fetch_shop_asset(std::string_view address, ShopAssetKind kind) {
  Result<urls::url> checked = check_asset_url(address, nullptr, "asset URL");
  if (!checked) co_return checked.error();
  urls::url hop = std::move(*checked);
  NUVEL_CO_TRY(client, http_client());
  const auto deadline = std::chrono::steady_clock::now() + kAssetTotalTimeout;
  std::size_t requested = 0;
  for (;;) {
    // Rounding up turns 0.4 ms left into 1 ms, so a count of zero or less means the deadline has
    // been reached.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return fail("Could not fetch the shop asset: request timed out");
    ++requested;
    http::HttpResult<http::Response> sent =
        co_await client->send(asset_request(std::string(hop.buffer()), kind, remaining));
    if (!sent) {
      const http::Failure& failure = sent.error();
      if (failure.kind == http::FailureKind::too_large) {
        if (http::is_success_status(failure.status)) co_return fail(too_large_text(kind));
        co_return fail("The shop asset returned HTTP " + std::to_string(failure.status) + ".");
      }
      if (failure.head_received) co_return fail("Could not read the shop asset: " + failure.message);
      co_return fail("Could not fetch the shop asset: " + failure.message);
    }
    http::Response& response = *sent;
    const std::optional<std::string_view> location = response.header("location");
    // A redirect status without a Location header falls through to the status check below.
    if (http::is_redirect_status(response.status) && location) {
      Result<urls::url> next = next_hop(hop, *location, requested);
      if (!next) co_return fail("Could not fetch the shop asset: " + next.error().message);
      hop = std::move(*next);
      continue;
    }
    if (!http::is_success_status(response.status))
      co_return fail("The shop asset returned HTTP " + std::to_string(response.status) + ".");
    ShopAsset asset;
    // The hop that answered, which differs from `address` after a redirect.
    asset.url = std::string(hop.buffer());
    if (const std::optional<std::string_view> type = response.header("content-type"))
      asset.content_type = std::string(*type);
    asset.bytes = std::move(response.body);
    co_return asset;
  }
}

}  // namespace nuvel::shop
