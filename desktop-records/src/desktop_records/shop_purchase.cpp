#include "desktop_records/shop_purchase.hpp"

namespace nuvel::records {

// The view records hold only texts, booleans, 64-bit integers and 64-bit floats, so no JSON-value form can
// fail.

std::string BuyItemRequest::to_body() const { return json::write_compact(*this); }

std::string BuyBundleRequest::to_body() const { return json::write_compact(*this); }

json::Value OwnedShopItem::to_json_value() const { return json::to_value(*this).value(); }

json::Value ShopItemView::to_json_value() const { return json::to_value(*this).value(); }

json::Value ShopBundleView::to_json_value() const { return json::to_value(*this).value(); }

Result<PurchaseResponse> read_purchase_response(std::string_view body) {
  return json::read<PurchaseResponse>(body);
}

Result<std::vector<RemoteOwnedItem>> read_owned_items(std::string_view body) {
  return json::read<std::vector<RemoteOwnedItem>>(body);
}

}  // namespace nuvel::records
