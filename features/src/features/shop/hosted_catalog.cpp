/*
 * Fetches the hosted shop catalog and turns it into checked views for the shop.
 * `fetch_hosted_catalog` follows redirects by hand, one checked hop at a time, and passes the
 * final reply to `read_catalog_body`, which parses the JSON and calls `validate_hosted_catalog`.
 * Validation fills one `CatalogIndex` as it goes: characters and categories come first, then
 * items, then bundles, because each later step looks up what the earlier ones recorded. The first
 * failed rule ends the whole run with its message, so a caller gets a complete catalog or none.
 * The field checks near the end are shared by these steps and put the field's name into their
 * messages.
 */
#include "features/shop/hosted_catalog.hpp"

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "asio/coroutine_frames.hpp"
#include "capabilities/download_host.hpp"
#include "capabilities/http_redirects.hpp"
#include "capabilities/web_url.hpp"
#include "support/rfc3339.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

// Returns the error of a Result<void>, whose check has no value to keep.
#define NUVEL_CHECK(expr) \
  if (auto check_result_ = (expr); !check_result_) return check_result_.error()

namespace nuvel::shop {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

// An external item whose product ID starts with this prefix must carry the same number as its
// amount; see `check_external_item`.
constexpr std::string_view kNuvelGemsPrefix = "nuvel_gems_";
constexpr std::string_view kNuvelGemPacks[] = {"nuvel_gems_500",  "nuvel_gems_1050", "nuvel_gems_2200",
                                               "nuvel_gems_4000", "nuvel_gems_6000", "nuvel_gems_13000"};

// Builds the field name used in messages: "items", 3 and "price" give "items[3].price".
std::string index_field(std::string_view collection, std::size_t index, std::string_view key) {
  return std::string(collection) + "[" + std::to_string(index) + "]." + std::string(key);
}

// Finds a percent-encoded dot, slash or backslash in either letter case, so "%2E" and "%2e" are
// both caught. Path checks that compare plain characters would not see these forms.
bool contains_encoded_separator(std::string_view text) {
  const std::string lower = util::to_lower_ascii(text);
  return lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
         lower.find("%5c") != std::string::npos;
}

// A decimal integer with an optional sign and digits only, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves an empty text and is refused here, as are spaces and a second sign.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits beyond 64 unsigned bits give an error here; the signed range is checked separately
  // below.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one: -9223372036854775808 is
    // accepted, while +9223372036854775808 is refused below.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, which also covers the lowest value: for "-5"
    // it gives 2^64 - 5, which converts to -5. Negating a signed value would overflow for the
    // minimum.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// What the item rules leave for the bundle rules.
struct BackendItem {
  bool character_related = false;
  std::optional<std::string> character;
};

// What one validation run has seen so far. Character IDs are kept in lower case, category IDs as
// trimmed but with their letter case. `item_ids` covers backend and external items together, while
// `backend_items` holds just those a bundle may list.
struct CatalogIndex {
  std::unordered_set<std::string> characters;
  std::unordered_map<std::string, std::string> category_kinds;
  std::unordered_map<std::int64_t, BackendItem> backend_items;
  std::unordered_set<std::int64_t> item_ids;
  std::unordered_set<std::string> store_product_ids;
};

// Records the lower-cased character IDs that items and bundles are later matched against. The
// display name and sort order are checked but not kept.
Result<void> check_characters(const records::ShopManifest& manifest, CatalogIndex& index) {
  for (std::size_t i = 0; i < manifest.characters.size(); ++i) {
    const records::ManifestCharacter& character = manifest.characters[i];
    NUVEL_TRY(id, require_text(character.id, index_field("characters", i, "id"), 25));
    NUVEL_TRY(name, require_text(character.display_name, index_field("characters", i, "displayName"), 64));
    (void)name;
    NUVEL_TRY(order, check_integer(character.sort_order, index_field("characters", i, "sortOrder"), 0));
    (void)order;
    // Uniqueness ignores letter case: "Abc" and "abc" count as the same character.
    if (!index.characters.insert(util::to_lower_unicode(id)).second)
      return fail("Shop catalog character IDs must be unique.");
  }
  return {};
}

// Maps each category ID to its kind, which later decides whether an item in that category may be
// external or backend. IDs that differ in letter case are different categories here.
Result<void> check_categories(const records::ShopManifest& manifest, CatalogIndex& index) {
  for (std::size_t i = 0; i < manifest.categories.size(); ++i) {
    const records::ManifestCategory& category = manifest.categories[i];
    NUVEL_TRY(id, require_text(category.id, index_field("categories", i, "id"), 15));
    NUVEL_TRY(name, require_text(category.display_name, index_field("categories", i, "displayName"), 64));
    (void)name;
    NUVEL_TRY(kind, require_text(category.kind, index_field("categories", i, "kind"), 16));
    if (kind != "background" && kind != "accessory" && kind != "external")
      return fail("categories[" + std::to_string(i) + "].kind is invalid.");
    NUVEL_TRY(order, check_integer(category.sort_order, index_field("categories", i, "sortOrder"), 0));
    (void)order;
    if (!index.category_kinds.emplace(std::move(id), std::move(kind)).second)
      return fail("Shop catalog category IDs must be unique.");
  }
  return {};
}

// An unknown category gives nothing, which compares unequal to every kind name, so callers refuse
// it with the same test that refuses a wrong kind.
std::optional<std::string> category_kind(const CatalogIndex& index, const std::string& category) {
  const auto found = index.category_kinds.find(category);
  if (found == index.category_kinds.end()) return std::nullopt;
  return found->second;
}

// Rules for items that are sold through an outside store: a negative ID, no character, a category
// of kind "external" and a store product ID. `check_item` must have checked the amount first,
// since it is converted to unsigned here. Fills in the view fields that depend on the purchase
// kind.
Result<void> check_external_item(const records::ManifestItem& item, const std::string& category,
                                 const std::optional<std::string>& character, std::size_t i,
                                 CatalogIndex& index, records::ShopItemView& view) {
  const std::string id = std::to_string(item.id);
  if (item.id >= 0 || character || item.is_character_related || category_kind(index, category) != "external")
    return fail("External item " + id + " has invalid category or character metadata.");
  if (!item.store_product_id) return fail("External item " + id + " requires a store product ID.");
  NUVEL_TRY(product, require_text(*item.store_product_id, index_field("items", i, "storeProductId"), 64));
  bool valid = is_gem_pack_id(product);
  // For this prefix the digits must equal the amount: "nuvel_gems_1050" with amount 1050 passes,
  // with amount 1000 it fails. IDs of the "gems_" form are not compared with the amount.
  if (valid && product.starts_with(kNuvelGemsPrefix)) {
    const std::string_view digits = std::string_view(product).substr(kNuvelGemsPrefix.size());
    std::uint64_t gems = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), gems);
    valid = error == std::errc() && end == digits.data() + digits.size() &&
            gems == static_cast<std::uint64_t>(item.amount);
  }
  // The product is recorded just when it is valid, because the insertion is skipped otherwise. One
  // product ID may serve a single item in the catalog.
  if (!valid || !index.store_product_ids.insert(product).second)
    return fail("External item " + id + " has an invalid or duplicate store product ID.");
  NUVEL_TRY(price, check_finite_number(item.price, index_field("items", i, "price")));
  // `check_finite_number` allows zero, so a free external item has to be refused separately.
  // Fractions such as 4.99 are fine here, unlike for backend items.
  if (price == 0) return fail("External item " + id + " must have a positive price.");
  if (item.shop_visible && !item.image) return fail("Visible external item " + id + " requires R2 artwork.");
  view.price = price;
  view.character.reset();
  view.is_character_related = false;
  // The views carry this flag as false for external items and true for backend items and bundles.
  view.server_available = false;
  return {};
}

// Rules for items with a positive ID and no store product. Accessories must belong to a known
// character and backgrounds must belong to none. An accepted item is entered in
// `index.backend_items`, where `check_bundle` looks it up.
Result<void> check_backend_item(const records::ManifestItem& item, const records::ShopManifest& manifest,
                                const std::string& category, const std::optional<std::string>& character,
                                std::size_t i, CatalogIndex& index, records::ShopItemView& view) {
  const std::string id = std::to_string(item.id);
  if (item.id < 1 || item.store_product_id)
    return fail("Backend item " + id + " has invalid purchase metadata.");
  const std::optional<std::string> kind = category_kind(index, category);
  if (kind != "background" && kind != "accessory")
    return fail("Backend item " + id + " has an invalid category.");
  const bool accessory = kind == "accessory";
  if (accessory && !item.image) return fail("Accessory item " + id + " requires R2 artwork.");
  // Three conditions together: the flag agrees with the presence of a character, the character is
  // listed in the manifest, and the flag is set for accessories and clear for backgrounds. A
  // background with a character fails the third even when the first two hold.
  const bool consistent = item.is_character_related == character.has_value() &&
                          (!character || index.characters.contains(*character)) &&
                          (accessory ? item.is_character_related : !item.is_character_related);
  if (!consistent) return fail("Backend item " + id + " has inconsistent character metadata.");
  // Entering the item before the remaining checks is harmless, since a later failure ends the run
  // and drops the index.
  index.backend_items.emplace(item.id, BackendItem{item.is_character_related, character});
  // Preview entries are keyed by the ID in plain decimal text, so item 42 needs the key "42".
  const bool has_preview = manifest.preview_types.items.contains(id);
  // Accessory artwork was already required above, so the image test here concerns backgrounds.
  if (item.shop_visible && (!has_preview || (!accessory && !item.image)))
    return fail("Visible item " + id + " requires R2 artwork and preview metadata.");
  // A hidden accessory still needs its preview entry; a hidden background may go without one.
  if (!item.shop_visible && item.is_character_related && !has_preview)
    return fail("Equippable item " + id + " requires preview metadata.");
  // Backend prices are whole numbers of at least 1, so 4.5 is refused. The value becomes a double
  // because the view has one price field for both purchase kinds.
  NUVEL_TRY(price, check_positive_integer(item.price, index_field("items", i, "price")));
  view.price = static_cast<double>(price);
  view.character = character;
  view.is_character_related = item.is_character_related;
  view.server_available = true;
  return {};
}

// Checks one item and builds its view. The rules common to both purchase kinds run first; then the
// kind's own check sets the price, character and availability fields. The category kinds and
// characters must already be in the index.
Result<records::ShopItemView> check_item(const records::ManifestItem& item,
                                         const records::ShopManifest& manifest, const urls::url_view& base,
                                         std::size_t i, CatalogIndex& index) {
  NUVEL_TRY(id,
            check_integer(item.id, index_field("items", i, "id"), std::numeric_limits<std::int32_t>::min()));
  // Zero belongs to neither kind: backend items need IDs from 1 up and external items need
  // negative ones. The insertion also catches a repeated ID, whichever kind the two items have.
  if (id == 0 || !index.item_ids.insert(id).second)
    return fail("Duplicate or invalid item ID " + std::to_string(id) + ".");
  records::ShopItemView view;
  view.id = id;
  NUVEL_TRY(name, require_text(item.name, index_field("items", i, "name"), 255));
  NUVEL_TRY(description, limit_text(item.description, index_field("items", i, "description")));
  NUVEL_TRY(category, require_text(item.category, index_field("items", i, "category"), 15));
  NUVEL_TRY(purchase_kind, require_text(item.purchase_kind, index_field("items", i, "purchaseKind"), 16));
  NUVEL_TRY(source_type, require_text(item.source_type, index_field("items", i, "sourceType"), 64));
  std::optional<std::string> character;
  // The character is lower-cased to match the form stored in the index; an absent one stays
  // absent, but a blank one is an error.
  if (item.character) {
    NUVEL_TRY(lowered, normalize_item_character(*item.character, i));
    character = std::move(lowered);
  }
  NUVEL_TRY(image, resolve_optional_asset_url(item.image, base, index_field("items", i, "image")));
  NUVEL_TRY(video, resolve_optional_asset_url(item.video, base, index_field("items", i, "video")));
  NUVEL_CHECK(check_item_parameters(item.parameters, i));
  // Must come before the kind checks: from here on the amount is at least 1, so converting it to
  // unsigned cannot turn a negative value into a huge one.
  NUVEL_TRY(amount, check_integer(item.amount, index_field("items", i, "amount"), 1));
  if (purchase_kind != "backend" && purchase_kind != "external")
    return fail("Unknown purchase kind " + purchase_kind + ".");
  view.name = std::move(name);
  view.description = std::move(description);
  view.amount = static_cast<std::uint64_t>(amount);
  view.shop_visible = item.shop_visible;
  view.source_type = std::move(source_type);
  view.image_url = std::move(image);
  view.video_url = std::move(video);
  view.parameters = item.parameters;
  if (purchase_kind == "external") {
    NUVEL_CHECK(check_external_item(item, category, character, i, index, view));
  } else {
    NUVEL_CHECK(check_backend_item(item, manifest, category, character, i, index, view));
  }
  // Moved last because the kind checks above still read the category, and the branch reads the
  // purchase kind.
  view.category = std::move(category);
  view.purchase_kind = std::move(purchase_kind);
  return view;
}

// Checks one bundle against the items already accepted, so it must run after every item has been
// checked. A bundle lists at least one backend item, without repeats, and all of them must belong
// to the bundle's own character.
Result<records::ShopBundleView> check_bundle(const records::ManifestBundle& bundle,
                                             const records::ShopManifest& manifest,
                                             const urls::url_view& base, std::size_t j, CatalogIndex& index,
                                             std::unordered_set<std::int64_t>& bundle_ids) {
  NUVEL_TRY(id, check_integer(bundle.id, index_field("bundles", j, "id"), 1));
  const std::string id_text = std::to_string(id);
  if (!bundle_ids.insert(id).second) return fail("Duplicate bundle ID " + id_text + ".");
  if (bundle.item_ids.empty()) return fail("Bundle " + id_text + " must contain items.");
  std::unordered_set<std::int64_t> listed;
  for (const std::int64_t item_id : bundle.item_ids) {
    // The lower bound of 1 already shuts out external items, whose IDs are negative.
    NUVEL_TRY(checked, check_integer(item_id, index_field("bundles", j, "itemIds"), 1));
    if (!listed.insert(checked).second || !index.backend_items.contains(checked))
      return fail("Bundle " + id_text + " contains duplicate or unknown item IDs.");
  }
  NUVEL_TRY(character_text, require_text(bundle.character, index_field("bundles", j, "character"), 25));
  // Items store their character in lower case too, so the comparison below does not depend on how
  // the manifest spells either.
  const std::string character = util::to_lower_unicode(character_text);
  if (!index.characters.contains(character) || !manifest.preview_types.bundles.contains(id_text))
    return fail("Bundle " + id_text + " has invalid character or preview metadata.");
  for (const std::int64_t item_id : bundle.item_ids) {
    // `at` cannot throw here: the first loop returned unless every listed ID was in the map.
    const BackendItem& item = index.backend_items.at(item_id);
    if (!item.character_related || item.character != character)
      return fail("Bundle " + id_text + " contains a non-character or cross-character item.");
  }
  NUVEL_TRY(image, resolve_optional_asset_url(bundle.image, base, index_field("bundles", j, "image")));
  // The address is optional in the record but required for a bundle, so its absence becomes an
  // error after resolving.
  if (!image) return fail("Bundle " + id_text + " requires R2 artwork.");
  NUVEL_TRY(name, require_text(bundle.name, index_field("bundles", j, "name"), 255));
  NUVEL_TRY(description, limit_text(bundle.description, index_field("bundles", j, "description")));
  NUVEL_TRY(total, check_positive_integer(bundle.total_price, index_field("bundles", j, "totalPrice")));
  records::ShopBundleView view;
  view.id = id;
  view.name = std::move(name);
  view.description = std::move(description);
  view.total_price = static_cast<double>(total);
  view.item_ids = bundle.item_ids;
  view.character = character;
  // The test above has shown that the image is present, so it may be dereferenced.
  view.image_url = std::move(*image);
  view.server_available = true;
  return view;
}

// The catalog request of one hop: JSON asked for past any cache, with the program's version header, the
// body caps, and the announced length checked before the body of a 2xx reply is read. Redirects are never
// followed by the client: each hop is checked here before it is requested.
http::Request catalog_request(std::string url, std::chrono::milliseconds remaining) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache"},
      {std::string(identity::kClientVersionHeaderName), std::string(identity::kClientVersionHeaderValue)}};
  request.connect_timeout = kCatalogConnectTimeout;
  // Gets the time left for the whole download and not a fresh limit, so several hops cannot add up
  // to more than the total.
  request.total_timeout = remaining;
  request.max_body_bytes = kMaxCatalogBytes;
  request.max_error_body_bytes = kMaxCatalogErrorBodyBytes;
  // With the client's own redirects off, the redirect reply comes back to `download_catalog`,
  // which decides about the next address.
  request.redirects = http::RedirectPolicy::none();
  request.check_head = [](const http::Response& head) -> Result<void> {
    // Only the body that is read is bounded by the catalog's rule; a refusal ends at its status.
    if (!http::is_success_status(head.status)) return {};
    return check_content_length(head.headers);
  };
  downloads::route_download_request(request);
  return request;
}

// The catalog's reply after the hops the redirect rule allowed, or the fetch's error text.
asio::awaitable<Result<http::Response>> download_catalog(http::Client& client, urls::url address) {
  // One deadline is set before the first hop and shared by all of them.
  const auto deadline = std::chrono::steady_clock::now() + kCatalogTotalTimeout;
  std::size_t requested = 0;
  for (;;) {
    // Rounds up so that a remainder below one millisecond still counts as 1 ms; rounding down
    // would make it 0 and report a timeout early.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return fail("Could not fetch the hosted catalog: request timed out");
    ++requested;
    http::HttpResult<http::Response> sent =
        co_await client.send(catalog_request(std::string(address.buffer()), remaining));
    if (!sent) {
      const http::Failure& failure = sent.error();
      // An oversized body means an oversized catalog just for a 2xx reply. For any other status
      // the size of the error page is of no interest, so the status is reported instead.
      if (failure.kind == http::FailureKind::too_large) {
        if (http::is_success_status(failure.status)) co_return fail(std::string(kCatalogTooLarge));
        co_return fail("The hosted catalog returned HTTP " + std::to_string(failure.status) + ".");
      }
      // A refused head is the Content-Length rule's own text.
      if (failure.kind == http::FailureKind::refused && failure.head_received)
        co_return fail(failure.message);
      // Once a head has arrived the failure concerns reading the reply; before that it concerns
      // reaching the host. The two messages keep these apart.
      if (failure.head_received) co_return fail("Could not read the hosted catalog: " + failure.message);
      co_return fail("Could not fetch the hosted catalog: " + failure.message);
    }
    http::Response& response = *sent;
    const std::optional<std::string_view> location = response.header("location");
    // A redirect status without a Location header is handed back as the reply, and the caller then
    // reports its HTTP status.
    if (!http::is_redirect_status(response.status) || !location) co_return std::move(response);
    auto reference = urls::parse_uri_reference(*location);
    if (!reference)
      co_return fail("Could not fetch the hosted catalog: invalid redirect location: " +
                     reference.error().message());
    urls::url resolved;
    // A relative Location is resolved against the address of the current hop, not the first one.
    // The result owns its text, while the reference points into this hop's response.
    if (auto joined = urls::resolve(address, *reference, resolved); !joined)
      co_return fail("Could not fetch the hosted catalog: invalid redirect location: " +
                     joined.error().message());
    auto next = web_url::parse_web_url(resolved.buffer());
    if (!next) co_return fail("Could not fetch the hosted catalog: " + std::string(kRedirectLeftOrigin));
    // The rule is applied to the parsed address that the next request will use, before anything is
    // sent to it.
    if (Result<void> allowed = catalog_redirect_policy(*next, requested); !allowed)
      co_return fail("Could not fetch the hosted catalog: " + allowed.error().message);
    address = std::move(*next);
  }
}

}  // namespace

std::string shop_base_address() {
  return "https://" + std::string(downloads::kDownloadHost) + std::string(kShopBasePath);
}

std::string catalog_address() { return shop_base_address() + std::string(kCatalogFileName); }

// Requires HTTPS on the download host, the default port (left out or written as 443), no user
// information, query or fragment, and a path under the shop base. The prefix test alone would
// accept a path that starts correctly and then climbs out through "/../", so parent steps,
// backslashes and encoded separators are refused as well. `field` is used just to begin the
// message.
Result<void> check_catalog_url(const urls::url_view& url, std::string_view field) {
  const bool trusted = url.scheme() == "https" && url.encoded_host() == downloads::kDownloadHost &&
                       !url.has_userinfo() && (!url.has_port() || url.port() == "443") && !url.has_query() &&
                       !url.has_fragment() && url.encoded_path().starts_with(kShopBasePath) &&
                       url.encoded_path().find("/../") == std::string_view::npos &&
                       url.buffer().find('\\') == std::string_view::npos &&
                       !contains_encoded_separator(url.buffer());
  if (trusted) return {};
  return fail(std::string(field) + " must use HTTPS under " + std::string(downloads::kDownloadHost) +
              std::string(kShopBasePath) + ".");
}

Result<void> catalog_redirect_policy(const urls::url_view& next, std::size_t requested) {
  // `requested` counts the requests already sent, the first one included, so reaching the maximum
  // refuses the next hop and the maximum itself is never exceeded.
  if (requested >= kMaxCatalogRequests) return fail(std::string(kTooManyRedirects));
  if (!check_catalog_url(next, "shop URL")) return fail(std::string(kRedirectLeftOrigin));
  return {};
}

// Turns an absolute or relative reference into a full address under the shop base. A null `base`
// means that a relative reference is an error, which is how the asset base itself is checked.
Result<urls::url> check_asset_url(std::string_view text, const urls::url_view* base, std::string_view field) {
  // Looks at the text as written, because resolving and parsing can change a path before the later
  // checks see it.
  if (text.find('\\') != std::string_view::npos || contains_encoded_separator(text))
    return fail(std::string(field) + " contains an unsafe path.");
  const std::string invalid = std::string(field) + " is not a valid URL.";
  auto reference = urls::parse_uri_reference(text);
  if (!reference) return fail(invalid);
  urls::url resolved;
  if (reference->has_scheme()) {
    resolved = *reference;
  } else {
    if (base == nullptr) return fail(invalid);
    if (auto joined = urls::resolve(*base, *reference, resolved); !joined) return fail(invalid);
  }
  auto parsed = web_url::parse_web_url(resolved.buffer());
  if (!parsed) return fail(invalid);
  // Runs after resolving, so a relative reference that climbs above the base path is refused by
  // where it ends up.
  NUVEL_CHECK(check_catalog_url(*parsed, field));
  return std::move(*parsed);
}

bool is_gem_pack_id(std::string_view text) {
  if (std::find(std::begin(kNuvelGemPacks), std::end(kNuvelGemPacks), text) != std::end(kNuvelGemPacks))
    return true;
  constexpr std::string_view kPrefix = "gems_";
  // The prefix takes 5 characters, which leaves 1 to 10 digits: "gems_5" has 6 characters and
  // "gems_1234567890" has 15.
  if (text.size() < 6 || text.size() > 15 || !text.starts_with(kPrefix)) return false;
  const std::string_view digits = text.substr(kPrefix.size());
  // The first digit may not be zero, so "gems_0" and "gems_050" are refused and a number has one
  // spelling.
  return digits.front() >= '1' && digits.front() <= '9' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses a malformed or too large announced length. A missing header passes, since the body caps
// still apply to such a reply.
Result<void> check_content_length(const http::Headers& headers) {
  std::optional<std::string_view> value;
  for (const http::Header& header : headers) {
    if (!util::equals_ignoring_ascii_case(header.name, "content-length")) continue;
    // A second header is refused even when it repeats the same number.
    if (value) return fail(std::string(kInvalidContentLength));
    value = header.value;
  }
  if (!value) return {};
  std::string_view text = *value;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return fail(std::string(kInvalidContentLength));
  }
  // `from_chars` does not take a leading plus sign, so one is removed: "+120" reads as 120. In
  // "++120" the second sign remains and fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // Covers an empty value, a number beyond 64 bits and trailing characters; "12 " fails because of
  // its space.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(std::string(kInvalidContentLength));
  }
  if (length > kMaxCatalogBytes) return fail(std::string(kCatalogTooLarge));
  return {};
}

// Length is counted after trimming, in characters and not bytes, and the trimmed text is what
// callers get back. A text of nothing but whitespace counts as empty.
Result<std::string> require_text(std::string_view value, std::string_view field, std::size_t limit) {
  const std::string_view trimmed = util::trim_unicode_whitespace(value);
  const std::size_t chars = util::count_chars(trimmed);
  if (chars == 0 || chars > limit)
    return fail(std::string(field) + " must be a non-empty string up to " + std::to_string(limit) +
                " characters.");
  return std::string(trimmed);
}

// Unlike `require_text`, accepts an empty text and keeps surrounding whitespace, which also counts
// towards the limit.
Result<std::string> limit_text(std::string_view value, std::string_view field) {
  if (util::count_chars(value) > kMaxDescriptionChars)
    return fail(std::string(field) + " must be a string up to " + std::to_string(kMaxDescriptionChars) +
                " characters.");
  return std::string(value);
}

// Both bounds are inclusive, and the upper one is the same for every caller.
Result<std::int64_t> check_integer(std::int64_t value, std::string_view field, std::int64_t lower) {
  if (value < lower || value > kMaxCatalogInteger)
    return fail(std::string(field) + " must be an integer between " + std::to_string(lower) + " and " +
                std::to_string(kMaxCatalogInteger) + ".");
  return value;
}

// Decides by how the JSON number was read: a floating value is refused even when it is whole, so
// 5.0 fails where 5 passes. Zero and negative integers are left to `check_integer`.
Result<std::int64_t> check_positive_integer(const records::JsonNumber& number, std::string_view field) {
  const json::Value& value = number.value;
  std::int64_t integer = 0;
  if (value.kind() == json::Value::Kind::signed_int) {
    integer = value.as_i64();
  } else if (value.kind() == json::Value::Kind::unsigned_int &&
             value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    integer = static_cast<std::int64_t>(value.as_u64());
  } else {
    return fail(std::string(field) + " must be an integer.");
  }
  return check_integer(integer, field, 1);
}

Result<double> check_finite_number(const records::JsonNumber& number, std::string_view field) {
  const json::Value& value = number.value;
  // Starts out of range, so a kind that is not handled below fails the check after the switch.
  double amount = -1;
  switch (value.kind()) {
    case json::Value::Kind::unsigned_int:
      amount = static_cast<double>(value.as_u64());
      break;
    case json::Value::Kind::signed_int:
      amount = static_cast<double>(value.as_i64());
      break;
    case json::Value::Kind::floating:
      amount = value.as_f64();
      break;
    default:
      break;
  }
  if (!std::isfinite(amount) || amount < 0 || amount > static_cast<double>(kMaxCatalogInteger))
    return fail(std::string(field) + " must be a finite number between 0 and " +
                std::to_string(kMaxCatalogInteger) + ".");
  return amount;
}

// Gives the form in which characters are indexed: trimmed, non-blank, at most 25 characters before
// lower-casing.
Result<std::string> normalize_item_character(std::string_view value, std::size_t item_index) {
  NUVEL_TRY(text, require_text(value, index_field("items", item_index, "character"), 25));
  return util::to_lower_unicode(text);
}

Result<void> check_item_parameters(const std::vector<records::ShopParameter>& parameters,
                                   std::size_t item_index) {
  if (parameters.size() > kMaxItemParameters)
    return fail("items[" + std::to_string(item_index) + "].parameters is too large.");
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    const std::string field =
        "items[" + std::to_string(item_index) + "].parameters[" + std::to_string(k) + "].name";
    // Just the names are checked; `check_item` copies the parameters into the view as they came,
    // without the trimming.
    NUVEL_TRY(name, require_text(parameters[k].name, field, 64));
    (void)name;
  }
  return {};
}

// Checks the keys and values of one preview table. Whether an ID belongs to a real item or bundle
// is not checked here; `check_backend_item` and `check_bundle` look up the entries they need.
Result<void> check_preview_ids(const std::map<std::string, records::JsonNumber>& previews, std::size_t limit,
                               std::string_view field) {
  if (previews.size() > limit) return fail(std::string(field) + " is too large.");
  for (const auto& [key, value] : previews) {
    const std::optional<std::int64_t> id = signed_decimal(key);
    if (!id || *id < 1 || *id > kMaxCatalogInteger)
      return fail(std::string(field) + " contains an invalid ID.");
    NUVEL_TRY(checked, check_positive_integer(value, std::string(field) + "." + std::to_string(*id)));
    (void)checked;
  }
  return {};
}

// An absent address is a valid result without a value. One that is present must pass in full, so
// an empty string is an error and not a missing address.
Result<std::optional<std::string>> resolve_optional_asset_url(const std::optional<std::string>& value,
                                                              const urls::url_view& base,
                                                              std::string_view field) {
  if (!value) return std::optional<std::string>();
  NUVEL_TRY(text, require_text(*value, field, kMaxAssetUrlChars));
  NUVEL_TRY(resolved, check_asset_url(text, &base, field));
  return std::optional<std::string>(std::string(resolved.buffer()));
}

// Applies the manifest-wide rules, then builds the views in manifest order. The calls below depend
// on their order through `index`.
Result<ShopCatalog> validate_hosted_catalog(const records::ShopManifest& manifest) {
  if (manifest.schema_version != 1) return fail("The hosted shop catalog uses an unsupported schema.");
  NUVEL_TRY(version, require_text(manifest.catalog_version, "catalogVersion", 64));
  NUVEL_TRY(sequence, check_integer(manifest.catalog_sequence, "catalogSequence", 1));
  NUVEL_TRY(generated, require_text(manifest.generated_at, "generatedAt", 64));
  if (!util::is_rfc3339_date_time(generated))
    return fail("generatedAt must be an ISO-8601 timestamp with a timezone.");
  const std::string base_text = shop_base_address();
  // The manifest must name the program's own base, apart from surrounding whitespace; it cannot
  // move the assets elsewhere. The base used for resolving is parsed from the program's text.
  if (util::trim_unicode_whitespace(manifest.asset_base_url) != base_text)
    return fail("assetBaseUrl must be exactly " + base_text + ".");
  NUVEL_TRY(base, check_asset_url(base_text, nullptr, "assetBaseUrl"));

  CatalogIndex index;
  NUVEL_CHECK(check_characters(manifest, index));
  NUVEL_CHECK(check_categories(manifest, index));
  NUVEL_CHECK(check_preview_ids(manifest.preview_types.items, kMaxItems, "previewTypes.items"));
  NUVEL_CHECK(check_preview_ids(manifest.preview_types.bundles, kMaxBundles, "previewTypes.bundles"));
  // Checked before the loops and before space is reserved, so an oversized list costs no further
  // work.
  if (manifest.items.size() > kMaxItems || manifest.bundles.size() > kMaxBundles)
    return fail("The shop item or bundle collection is too large.");

  ShopCatalog catalog;
  catalog.catalog_version = std::move(version);
  catalog.catalog_sequence = static_cast<std::uint64_t>(sequence);
  catalog.items.reserve(manifest.items.size());
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    NUVEL_TRY(view, check_item(manifest.items[i], manifest, base, i, index));
    catalog.items.push_back(std::move(view));
  }
  // A catalog of external items alone is refused, while one without bundles is accepted.
  if (index.backend_items.empty()) return fail("The hosted shop catalog contains no backend items.");
  std::unordered_set<std::int64_t> bundle_ids;
  catalog.bundles.reserve(manifest.bundles.size());
  for (std::size_t j = 0; j < manifest.bundles.size(); ++j) {
    NUVEL_TRY(view, check_bundle(manifest.bundles[j], manifest, base, j, index, bundle_ids));
    catalog.bundles.push_back(std::move(view));
  }
  return catalog;
}

// Applies the size and address rules to its own arguments, so it does not rely on the fetch having
// done so.
Result<ShopCatalog> read_catalog_body(std::string_view body, std::string_view final_url) {
  if (body.size() > kMaxCatalogBytes) return fail(std::string(kCatalogTooLarge));
  auto final_address = web_url::parse_web_url(final_url);
  if (!final_address)
    return fail("catalog URL must use HTTPS under " + std::string(downloads::kDownloadHost) +
                std::string(kShopBasePath) + ".");
  NUVEL_CHECK(check_catalog_url(*final_address, "catalog URL"));
  Result<records::ShopManifest> manifest = records::read_shop_manifest(body);
  // The sequence is unsigned in the catalog's format; the record reads it signed.
  if (!manifest || manifest->catalog_sequence < 0) return fail(std::string(kInvalidCatalogJson));
  return validate_hosted_catalog(*manifest);
}

asio::awaitable<Result<ShopCatalog>> fetch_hosted_catalog() {
  const std::string address_text = catalog_address();
  auto address = web_url::parse_web_url(address_text);
  if (!address) co_return fail("The configured shop catalog URL is invalid: " + address.error().message);
  // The redirect rule covers later hops, so the first address is checked here before it is
  // requested.
  if (Result<void> trusted = check_catalog_url(*address, "catalog URL"); !trusted) co_return trusted.error();
  NUVEL_CO_TRY(client, identity::shop_http_client());
  NUVEL_CO_TRY(response, co_await download_catalog(*client, std::move(*address)));
  // Comes before the address and length checks, so a refused request is reported by its status.
  if (!http::is_success_status(response.status))
    co_return fail("The hosted catalog returned HTTP " + std::to_string(response.status) + ".");
  auto final_address = web_url::parse_web_url(response.url);
  if (!final_address)
    co_return fail("redirected catalog URL must use HTTPS under " + std::string(downloads::kDownloadHost) +
                   std::string(kShopBasePath) + ".");
  if (Result<void> trusted = check_catalog_url(*final_address, "redirected catalog URL"); !trusted)
    co_return trusted.error();
  // The head check covered the length while the reply was arriving; here the rule is applied to
  // the headers of the reply that was returned.
  if (Result<void> length = check_content_length(response.headers); !length) co_return length.error();
  co_return read_catalog_body(response.body, response.url);
}

}  // namespace nuvel::shop

#undef NUVEL_CHECK
