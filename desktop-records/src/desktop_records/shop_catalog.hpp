// The hosted shop catalog `catalog-v2.json`: characters, categories, items, bundles and preview metadata.
// Only its JSON form is checked here (every record open, no defaults, prices and preview values kept in
// the number kind they were written in); the shop checks every value, artwork references included, before
// it builds its page from the catalog. The catalog is never written.
//
// Threading: plain values and a stateless reader; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// A JSON number in the kind it was written in: a non-negative integer as unsigned, a negative one as
// signed, and a literal with a fraction or exponent, -0 or an integer past 64 bits as a float.
struct JsonNumber {
  json::Value value;

  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

struct ManifestCharacter {
  std::string id;
  std::string display_name;
  std::int64_t sort_order = 0;

  friend bool operator==(const ManifestCharacter&, const ManifestCharacter&) = default;
};

struct ManifestCategory {
  std::string id;
  std::string display_name;
  std::string kind;
  std::int64_t sort_order = 0;

  friend bool operator==(const ManifestCategory&, const ManifestCategory&) = default;
};

// Preview values by item and bundle key; the order of the keys carries no meaning.
struct ManifestPreviewTypes {
  std::map<std::string, JsonNumber> items;
  std::map<std::string, JsonNumber> bundles;

  friend bool operator==(const ManifestPreviewTypes&, const ManifestPreviewTypes&) = default;
};

// A named integer parameter of an item; also one element of a shop item's `parameters` for the shop model.
struct ShopParameter {
  std::string name;
  std::int32_t value = 0;

  friend bool operator==(const ShopParameter&, const ShopParameter&) = default;
};

struct ManifestItem {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  JsonNumber price;
  std::int64_t amount = 0;
  std::string category;
  std::optional<std::string> character;
  bool is_character_related = false;
  bool shop_visible = false;
  std::string purchase_kind;
  std::optional<std::string> store_product_id;
  std::string source_type;
  std::optional<std::string> image;
  std::optional<std::string> video;
  std::vector<ShopParameter> parameters;

  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

struct ManifestBundle {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  JsonNumber total_price;
  std::vector<std::int64_t> item_ids;
  std::string character;
  std::optional<std::string> image;

  friend bool operator==(const ManifestBundle&, const ManifestBundle&) = default;
};

// The catalog's root.
struct ShopManifest {
  std::uint32_t schema_version = 0;
  std::string catalog_version;
  std::int64_t catalog_sequence = 0;
  std::string generated_at;
  std::string asset_base_url;
  std::vector<ManifestCharacter> characters;
  std::vector<ManifestCategory> categories;
  ManifestPreviewTypes preview_types;
  std::vector<ManifestItem> items;
  std::vector<ManifestBundle> bundles;

  friend bool operator==(const ShopManifest&, const ShopManifest&) = default;
};

// Reads the whole catalog body.
Result<ShopManifest> read_shop_manifest(std::string_view body);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct Codec<records::JsonNumber> {
  static std::string expecting() { return "a JSON number"; }
  static ReadResult<records::JsonNumber> read_text(TextReader& in);
  static ReadResult<records::JsonNumber> read_value(const Value& v);
  static void write(Writer& out, const records::JsonNumber& n) { out.value(n.value); }
  static Result<Value> to_value(const records::JsonNumber& n) { return n.value; }
};

template <>
struct RecordDef<records::ManifestCharacter> {
  using R = records::ManifestCharacter;
  static constexpr std::string_view name = "ManifestCharacter";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("displayName", &R::display_name),
                      required("sortOrder", &R::sort_order));
};

template <>
struct RecordDef<records::ManifestCategory> {
  using R = records::ManifestCategory;
  static constexpr std::string_view name = "ManifestCategory";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), required("displayName", &R::display_name),
                      required("kind", &R::kind), required("sortOrder", &R::sort_order));
};

template <>
struct RecordDef<records::ManifestPreviewTypes> {
  using R = records::ManifestPreviewTypes;
  static constexpr std::string_view name = "ManifestPreviewTypes";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("items", &R::items), required("bundles", &R::bundles));
};

template <>
struct RecordDef<records::ShopParameter> {
  using R = records::ShopParameter;
  static constexpr std::string_view name = "ShopParameter";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("name", &R::name), required("value", &R::value));
};

template <>
struct RecordDef<records::ManifestItem> {
  using R = records::ManifestItem;
  static constexpr std::string_view name = "ManifestItem";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("description", &R::description),
      required("price", &R::price), required("amount", &R::amount), required("category", &R::category),
      optional("character", &R::character), required("isCharacterRelated", &R::is_character_related),
      required("shopVisible", &R::shop_visible), required("purchaseKind", &R::purchase_kind),
      optional("storeProductId", &R::store_product_id), required("sourceType", &R::source_type),
      optional("image", &R::image), optional("video", &R::video), required("parameters", &R::parameters));
};

template <>
struct RecordDef<records::ManifestBundle> {
  using R = records::ManifestBundle;
  static constexpr std::string_view name = "ManifestBundle";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("description", &R::description),
      required("totalPrice", &R::total_price), required("itemIds", &R::item_ids),
      required("character", &R::character), optional("image", &R::image));
};

template <>
struct RecordDef<records::ShopManifest> {
  using R = records::ShopManifest;
  static constexpr std::string_view name = "ShopManifest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &R::schema_version), required("catalogVersion", &R::catalog_version),
      required("catalogSequence", &R::catalog_sequence), required("generatedAt", &R::generated_at),
      required("assetBaseUrl", &R::asset_base_url), required("characters", &R::characters),
      required("categories", &R::categories), required("previewTypes", &R::preview_types),
      required("items", &R::items), required("bundles", &R::bundles));
};

}  // namespace nuvel::json
