// The demo shop: our own items as the hosted shop catalog lists them, in the catalog's own categories
// ("BG" for backgrounds, "Accessory" for what a character wears, "Gem" for the gem pack that only the
// mobile store sells), and the picture of each, drawn here by code so that every start serves the same
// pictures and none is kept in the tree.
//
// Threading: plain functions over constant data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace nuvel::demo {

// Our characters, by id, in their order: the name directory's and the shop catalog's.
inline constexpr std::pair<std::string_view, std::string_view> kDemoCharacters[] = {
    {"kessa", "Kessa"}, {"lorin", "Lorin"}, {"ozhena", "Ozhena"}, {"tamsel", "Tamsel"}, {"corvel", "Corvel"}};

struct DemoShopItem {
  std::int64_t id = 0;  // negative for the external gem pack, as the catalog wants
  std::string_view name;
  std::string_view description;
  double price = 0;  // gems for a backend item, money for the external one
  std::string_view category;
  std::string_view character;  // empty: the item belongs to no character
  std::string_view picture;    // under the shop's base address
  std::int64_t amount = 1;
  std::string_view store_product_id;  // the external item's only
  bool external() const { return !store_product_id.empty(); }
};

std::span<const DemoShopItem> demo_shop_items();
// The backend item with `id`, or nullptr (the gem pack is not sold here).
const DemoShopItem* backend_shop_item(std::int64_t id);

// The hosted catalog document, catalog-v2.json.
std::string shop_catalog_text(std::uint64_t sequence, std::string_view generated_at,
                              std::string_view asset_base_url);

// Each item's picture as PNG bytes, by its path under the shop's base address ("items/1.png").
Result<std::vector<std::pair<std::string, std::string>>> draw_shop_pictures();

}  // namespace nuvel::demo
