// The shop's three operations: the refresh (the checked hosted catalog with the items the signed-in account
// owns) and buying one item or one bundle with gems. Every purchase is checked against a freshly downloaded
// catalog before anything is sent, and tells the backend which catalog it saw (`catalog_sequence`); gem packs
// (external items) are only listed, never bought here. The balance changes only at the backend. A purchase
// carries one request identifier for its whole life, sent as its Idempotency-Key, so that the backend can
// tell the same purchase arriving again from a new one.
//
// Threading: the operations run on any executor (the desktop's shared runtime) and may be abandoned at a wait
// point until the purchase request is about to leave; from then on the purchase runs to its end, so that its
// reply is always read. read_purchase_response and owned_item_views are pure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/shop_purchase.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/shop/hosted_catalog.hpp"
#include "support/result.hpp"

namespace nuvel::shop {

inline constexpr std::string_view kOwnedItemsPath = "/api/item/items/";
inline constexpr std::string_view kBuyItemPath = "/api/item/items/buy/item/";
inline constexpr std::string_view kBuyBundlePath = "/api/item/bundles/buy/bundle/";

inline constexpr std::string_view kItemPurchased = "Item purchased";
inline constexpr std::string_view kBundlePurchased = "Bundle purchased";
inline constexpr std::string_view kShopUnavailableRetry =
    "Shop unavailable. Check your connection and retry. ";
inline constexpr std::string_view kPurchaseCancelled = "The purchase was cancelled before it was sent.";
inline constexpr std::string_view kShopUnavailableRefresh = "Shop unavailable. Refresh and try again. ";
inline constexpr std::string_view kPurchaseRequestIdHeader = "Idempotency-Key";

// What a refresh gives the shop page: a catalog that could not be loaded is a warning, not a failure.
struct ShopRefresh {
  std::string catalog_version;
  std::vector<records::ShopItemView> items;
  std::vector<records::ShopBundleView> bundles;
  std::vector<records::OwnedShopItem> owned;
  std::optional<std::string> warning;
  std::uint64_t catalog_sequence = 0;
  bool available = false;
  bool signed_in = false;
};

struct ShopPurchase {
  std::int64_t purchased_id = 0;
  std::string message;
  std::optional<std::int64_t> balance;
};

// Fails only with "Verify your email address to continue." (the owned items refused for that reason).
boost::asio::awaitable<Result<ShopRefresh>> refresh_shop();
// The check of a purchase's character against the characters the user may select (the character catalogue's
// own, which lives above this library): the refusal's text, or nothing when the character is selectable.
using SelectionCheck = std::function<std::optional<std::string>(std::string_view character)>;

// "purchase-" and a random (version 4) UUID in its lower-case hyphenated form.
std::string new_purchase_request_id();

// `request_id` is the purchase's identifier (new_purchase_request_id), made once by whoever asks for the
// purchase and sent as its Idempotency-Key.
boost::asio::awaitable<Result<ShopPurchase>> buy_item(std::int64_t item_id, std::string character,
                                                      SelectionCheck selectable,
                                                      std::string request_id = new_purchase_request_id());
boost::asio::awaitable<Result<ShopPurchase>> buy_bundle(std::int64_t bundle_id, std::string character,
                                                        SelectionCheck selectable,
                                                        std::string request_id = new_purchase_request_id());

// The outcome of a purchase reply. Errors: "Session expired. Sign in again.", "Could not read the purchase
// response: " + why, the backend's refusal message.
Result<ShopPurchase> read_purchase_response(const identity::ReceivedReply& reply,
                                            std::string_view default_message, std::int64_t purchased_id);

// The owned entries as the shop page lists them: entries without a shop item dropped, a blank character
// absent.
std::vector<records::OwnedShopItem> owned_item_views(std::vector<records::RemoteOwnedItem> entries);

}  // namespace nuvel::shop
