// The shop's purchase records: the item and bundle purchase request bodies, the purchase reply, the owned
// items reply of "/api/item/items/", and the JSON-value forms in which items, bundles and owned items reach
// the shop model. Only JSON types and widths are checked here; the shop flow checks the values.
//
// Threading: plain values and stateless readers and writers; any thread. The JSON-value forms are made on
// the GUI thread, but nothing here depends on that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/shop_catalog.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// Body of "/api/item/items/buy/item/".
struct BuyItemRequest {
  std::int64_t item_id = 0;
  std::string character;
  std::int64_t catalog_sequence = 0;

  std::string to_body() const;
};

// Body of "/api/item/bundles/buy/bundle/".
struct BuyBundleRequest {
  std::int64_t bundle_id = 0;
  std::string character;
  std::int64_t catalog_sequence = 0;

  std::string to_body() const;
};

// Reply of both purchase requests; every key may be absent.
struct PurchaseResponse {
  std::optional<std::string> success;
  std::optional<std::int64_t> num_tokens;

  friend bool operator==(const PurchaseResponse&, const PurchaseResponse&) = default;
};

struct RemoteShopItemReference {
  std::int64_t id = 0;

  friend bool operator==(const RemoteShopItemReference&, const RemoteShopItemReference&) = default;
};

// One element of the owned-items reply.
struct RemoteOwnedItem {
  std::uint64_t amount = 0;
  std::optional<std::string> character;
  std::optional<RemoteShopItemReference> shop_item;

  friend bool operator==(const RemoteOwnedItem&, const RemoteOwnedItem&) = default;
};

// The JSON-value forms below write an absent value as null and never leave a key out. A list of them
// becomes a JSON array in list order with json::to_value, which cannot fail for these records.

// One element of the shop model's `owned` list.
struct OwnedShopItem {
  std::int64_t shop_item_id = 0;
  std::optional<std::string> character;
  std::uint64_t amount = 0;

  json::Value to_json_value() const;
};

// One element of the shop model's `items` list. A price that is not finite is written as null.
struct ShopItemView {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  double price = 0;
  std::uint64_t amount = 0;
  std::string category;
  std::optional<std::string> character;
  bool is_character_related = false;
  bool shop_visible = false;
  std::string purchase_kind;
  std::string source_type;
  std::optional<std::string> image_url;
  std::optional<std::string> video_url;
  std::vector<ShopParameter> parameters;
  bool server_available = false;

  json::Value to_json_value() const;
};

// One element of the shop model's `bundles` list. Unlike an item's, its character and image are plain
// texts. A total price that is not finite is written as null.
struct ShopBundleView {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  double total_price = 0;
  std::vector<std::int64_t> item_ids;
  std::string character;
  std::string image_url;
  bool server_available = false;

  json::Value to_json_value() const;
};

Result<PurchaseResponse> read_purchase_response(std::string_view body);
// The reply is a JSON array of owned items; the first element that fails ends the read.
Result<std::vector<RemoteOwnedItem>> read_owned_items(std::string_view body);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::BuyItemRequest> {
  using R = records::BuyItemRequest;
  static constexpr std::string_view name = "BuyItemRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("item_id", &R::item_id), required("character", &R::character),
                      required("catalog_sequence", &R::catalog_sequence));
};

template <>
struct RecordDef<records::BuyBundleRequest> {
  using R = records::BuyBundleRequest;
  static constexpr std::string_view name = "BuyBundleRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("bundle_id", &R::bundle_id), required("character", &R::character),
                      required("catalog_sequence", &R::catalog_sequence));
};

// Defaulted rather than plainly optional so that the array form may end early, down to an empty array.
template <>
struct RecordDef<records::PurchaseResponse> {
  using R = records::PurchaseResponse;
  static constexpr std::string_view name = "PurchaseResponse";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(defaulted("success", &R::success, [] { return std::optional<std::string>(); }),
                      defaulted("num_tokens", &R::num_tokens, [] { return std::optional<std::int64_t>(); }));
};

template <>
struct RecordDef<records::RemoteShopItemReference> {
  using R = records::RemoteShopItemReference;
  static constexpr std::string_view name = "RemoteShopItemReference";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("id", &R::id));
};

template <>
struct RecordDef<records::RemoteOwnedItem> {
  using R = records::RemoteOwnedItem;
  static constexpr std::string_view name = "RemoteOwnedItem";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("amount", &R::amount), optional("character", &R::character),
                      optional("shop_item", &R::shop_item));
};

// The view records' tables serve their JSON-value forms only.
template <>
struct RecordDef<records::OwnedShopItem> {
  using R = records::OwnedShopItem;
  static constexpr std::string_view name = "OwnedShopItem";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("shopItemId", &R::shop_item_id), optional("character", &R::character),
                      required("amount", &R::amount));
};

template <>
struct RecordDef<records::ShopItemView> {
  using R = records::ShopItemView;
  static constexpr std::string_view name = "ShopItemView";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("description", &R::description),
      required("price", &R::price), required("amount", &R::amount), required("category", &R::category),
      optional("character", &R::character), required("isCharacterRelated", &R::is_character_related),
      required("shopVisible", &R::shop_visible), required("purchaseKind", &R::purchase_kind),
      required("sourceType", &R::source_type), optional("imageUrl", &R::image_url),
      optional("videoUrl", &R::video_url), required("parameters", &R::parameters),
      required("serverAvailable", &R::server_available));
};

template <>
struct RecordDef<records::ShopBundleView> {
  using R = records::ShopBundleView;
  static constexpr std::string_view name = "ShopBundleView";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("name", &R::name),
                      required("description", &R::description), required("totalPrice", &R::total_price),
                      required("itemIds", &R::item_ids), required("character", &R::character),
                      required("imageUrl", &R::image_url), required("serverAvailable", &R::server_available));
};

}  // namespace nuvel::json
