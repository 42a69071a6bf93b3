// The hosted shop catalog: `catalog-v2.json` under /shop/v1/ on the download host, downloaded over HTTPS
// with every redirect hop checked by hand, bounded at 4 MiB, read as a ShopManifest and checked field by
// field and across records before it becomes the ShopCatalog the shop page shows. Nothing is cached: each
// refresh and each purchase downloads and checks the catalog anew, and a catalog that breaks any rule is
// refused whole with the text of the first rule broken.
//
// Addresses: the catalog and every asset it names must be https on the download host under /shop/v1/,
// without credentials, another port, a query or a fragment, and without encoded dots, slashes or
// backslashes. The shop base address is built into the program; development builds can route the download
// host to a loopback test server (capabilities/download_host.hpp), which keeps the host name and so every
// rule as it is.
//
// Threading: fetch_hosted_catalog runs on any executor and may be abandoned at any suspension point (its
// transfer is taken out of curl); everything else is pure and may run on any thread. The shop client is
// created once, by the first caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/http_client.hpp"
#include "desktop_records/shop_catalog.hpp"
#include "desktop_records/shop_purchase.hpp"
#include "features/identity/backend_clients.hpp"
#include "support/result.hpp"

namespace nuvel::shop {

inline constexpr std::string_view kShopBasePath = "/shop/v1/";
inline constexpr std::string_view kCatalogFileName = "catalog-v2.json";

inline constexpr std::uint64_t kMaxCatalogBytes = 4'194'304;
// A redirect or refusal body is never looked at; the cap only keeps it from being read whole.
inline constexpr std::uint64_t kMaxCatalogErrorBodyBytes = 65'536;
// The first request counts: four redirects are followed, the fifth is refused.
inline constexpr std::size_t kMaxCatalogRequests = 5;
inline constexpr std::chrono::milliseconds kCatalogConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kCatalogTotalTimeout{30'000};

inline constexpr std::size_t kMaxItems = 1000;
inline constexpr std::size_t kMaxBundles = 100;
inline constexpr std::size_t kMaxItemParameters = 100;
inline constexpr std::size_t kMaxAssetUrlChars = 512;
inline constexpr std::size_t kMaxDescriptionChars = 10'000;
inline constexpr std::int64_t kMaxCatalogInteger = 2'147'483'647;

inline constexpr std::string_view kCatalogTooLarge = "The hosted catalog exceeds the 4 MiB limit.";
inline constexpr std::string_view kInvalidContentLength =
    "The hosted catalog returned an invalid Content-Length.";
inline constexpr std::string_view kInvalidCatalogJson = "The hosted shop catalog is not valid UTF-8 JSON.";
inline constexpr std::string_view kTooManyRedirects = "too many shop catalog redirects";
inline constexpr std::string_view kRedirectLeftOrigin = "shop catalog redirect left the trusted R2 origin";

// What a successful check produces: the items and bundles in catalog order, as the shop page shows them.
struct ShopCatalog {
  std::string catalog_version;
  std::vector<records::ShopItemView> items;
  std::vector<records::ShopBundleView> bundles;
  std::uint64_t catalog_sequence = 0;
};

// "https://" + the download host + "/shop/v1/", and the catalog's address under it.
std::string shop_base_address();
std::string catalog_address();

// The trusted address rule. Error: field + " must use HTTPS under " + host + "/shop/v1/.".
Result<void> check_catalog_url(const boost::urls::url_view& url, std::string_view field);

// One redirect of the catalog download: `requested` is how many addresses of the chain were requested so
// far, the first included. Errors: "too many shop catalog redirects", "shop catalog redirect left the
// trusted R2 origin".
Result<void> catalog_redirect_policy(const boost::urls::url_view& next, std::size_t requested);

// An asset reference resolved against `base` (absent: it must be absolute) and checked as a catalog address.
// Errors: field + " contains an unsafe path.", field + " is not a valid URL.", the address rule's.
Result<boost::urls::url> check_asset_url(std::string_view text, const boost::urls::url_view* base,
                                         std::string_view field);

// The gem-pack product IDs that external items may carry.
bool is_gem_pack_id(std::string_view text);

// The announced length of a catalog reply: none, or one decimal value of at most 4 MiB. Errors: "The
// hosted catalog returned an invalid Content-Length.", "The hosted catalog exceeds the 4 MiB limit.".
Result<void> check_content_length(const http::Headers& headers);

// The field checks of the catalog rules; each gives the checked value or the text of its rule.
Result<std::string> require_text(std::string_view value, std::string_view field, std::size_t limit);
Result<std::string> limit_text(std::string_view value, std::string_view field);
Result<std::int64_t> check_integer(std::int64_t value, std::string_view field, std::int64_t lower);
Result<std::int64_t> check_positive_integer(const records::JsonNumber& value, std::string_view field);
Result<double> check_finite_number(const records::JsonNumber& value, std::string_view field);
Result<std::string> normalize_item_character(std::string_view value, std::size_t item_index);
Result<void> check_item_parameters(const std::vector<records::ShopParameter>& parameters,
                                   std::size_t item_index);
Result<void> check_preview_ids(const std::map<std::string, records::JsonNumber>& previews, std::size_t limit,
                               std::string_view field);
// Absent stays absent; otherwise the serialised address resolved against the shop base address.
Result<std::optional<std::string>> resolve_optional_asset_url(const std::optional<std::string>& value,
                                                              const boost::urls::url_view& base,
                                                              std::string_view field);

// The catalog rules, in their order; the first broken one ends the check.
Result<ShopCatalog> validate_hosted_catalog(const records::ShopManifest& manifest);

// The downloaded bytes of the reply that came from `final_url`, read and checked.
Result<ShopCatalog> read_catalog_body(std::string_view body, std::string_view final_url);

// Downloads and checks the catalog. Errors: "The configured shop catalog URL is invalid: " + why, the address
// rule's, the client's, "Could not fetch the hosted catalog: " + why, "The hosted catalog returned HTTP " +
// status + ".", "Could not read the hosted catalog: " + why, the size and Content-Length texts, and those of
// read_catalog_body.
boost::asio::awaitable<Result<ShopCatalog>> fetch_hosted_catalog();

}  // namespace nuvel::shop
