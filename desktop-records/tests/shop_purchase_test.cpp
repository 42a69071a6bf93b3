/*
 * Covers both directions of the shop's purchase exchange and the values passed on from it. Request
 * bodies are compared as exact text, replies are read by read_purchase_response and
 * read_owned_items, and the model values are written through to_json_value. The readers accept an
 * object or an array of its fields in order, and the tests pin which absences are allowed in
 * either shape. Absent values and non-finite numbers are written as null, with the key kept.
 */
#include "desktop_records/shop_purchase.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::outcome;
using testing::without_position;

TEST(PurchaseRequestBodies, AreCompactWithEveryKeyInOrder) {
  // Body keys keep a fixed order of id, character and sequence, unlike the alphabetical order of
  // the JSON values further down. An empty character is still sent as an empty string.
  EXPECT_EQ((BuyItemRequest{42, "", 7}).to_body(), R"({"item_id":42,"character":"","catalog_sequence":7})");
  // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
  // fit the signed type before the minus is applied.
  EXPECT_EQ((BuyItemRequest{-1, "hiyori \"h\"", -9223372036854775807 - 1}).to_body(),
            R"({"item_id":-1,"character":"hiyori \"h\"","catalog_sequence":-9223372036854775808})");
  EXPECT_EQ((BuyBundleRequest{7, "mao", 12}).to_body(),
            R"({"bundle_id":7,"character":"mao","catalog_sequence":12})");
}

TEST(PurchaseReply, EveryKeyIsOptional) {
  auto empty = read_purchase_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (PurchaseResponse{std::nullopt, std::nullopt}));
  // The unknown key detail is skipped whatever its value, and a negative token count is accepted.
  EXPECT_EQ(read_purchase_response(R"({"success":"Bought.","num_tokens":-3,"detail":{"x":[1]}})").value(),
            (PurchaseResponse{"Bought.", -3}));
  // In array form the missing tail elements count as absent, which works here because both fields
  // are optional.
  EXPECT_EQ(read_purchase_response("[]").value(), (PurchaseResponse{std::nullopt, std::nullopt}));
  EXPECT_EQ(read_purchase_response(R"(["ok"])").value(), (PurchaseResponse{"ok", std::nullopt}));

  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Optional means absent or null, not any type: a boolean or a number with a fraction still
  // fails. The first success being null does not excuse the second, and an array longer than the
  // two fields is refused.
  const Case cases[] = {
      {"success as a boolean", R"({"success": true})", "invalid type: boolean `true`, expected a string"},
      {"tokens past i64", R"({"num_tokens": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"tokens with a fraction", R"({"num_tokens": 1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {"success twice", R"({"success": null, "success": "x"})", "duplicate field `success`"},
      {"three elements", R"([null, null, null])", "trailing characters"},
      {"not an object", "7", "invalid type: integer `7`, expected struct PurchaseResponse"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_purchase_response(c.text))), c.expected) << c.name;
}

TEST(OwnedItemsReply, IsAnArrayOfOwnedItems) {
  EXPECT_TRUE(read_owned_items("[]").value().empty());
  // Only the amount is required; the character and the shop item stay empty.
  EXPECT_EQ(read_owned_items(R"([{"amount":1}])").value(),
            (std::vector<RemoteOwnedItem>{{1, std::nullopt, std::nullopt}}));
  // The amount is unsigned 64-bit, so its largest value must come through unchanged, and the
  // unknown name inside shop_item is ignored.
  EXPECT_EQ(read_owned_items(
                R"([{"amount":18446744073709551615,"character":"mao","shop_item":{"id":7,"name":"x"}}])")
                .value(),
            (std::vector<RemoteOwnedItem>{{18446744073709551615u, "mao", RemoteShopItemReference{7}}}));
  // The array form needs its three elements even when the optional ones are null; the table below
  // shows that [1, null] is an invalid length.
  EXPECT_EQ(read_owned_items("[[1, null, null]]").value(),
            (std::vector<RemoteOwnedItem>{{1, std::nullopt, std::nullopt}}));

  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // One bad element fails the whole reply: with {"amount":1} followed by an amount of "2", the
  // first item is not returned either.
  const Case cases[] = {
      {"without amount", R"([{"character":"x"}])", "missing field `amount`"},
      {"reference without id", R"([{"amount":1,"shop_item":{}}])", "missing field `id`"},
      {"reference as an empty array", R"([{"amount":1,"shop_item":[]}])",
       "invalid length 0, expected struct RemoteShopItemReference with 1 element"},
      {"array form with two elements", "[[1, null]]",
       "invalid length 2, expected struct RemoteOwnedItem with 3 elements"},
      {"amount negative", R"([{"amount":-1}])", "invalid value: integer `-1`, expected u64"},
      {"amount with a fraction", R"([{"amount":1.0}])", "invalid type: floating point `1.0`, expected u64"},
      {"second element fails", R"([{"amount":1},{"amount":"2"}])",
       "invalid type: string \"2\", expected u64"},
      {"element a string", R"(["x"])", "invalid type: string \"x\", expected struct RemoteOwnedItem"},
      {"reply an object", R"({"amount":1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_owned_items(c.text))), c.expected) << c.name;
}

TEST(ShopModelValues, WriteNothingAsNullAndNeverLeaveAKeyOut) {
  // The arguments are shop item id, character and amount, while the text lists its keys
  // alphabetically.
  EXPECT_EQ(json::to_compact((OwnedShopItem{7, std::nullopt, 2}).to_json_value()),
            R"({"amount":2,"character":null,"shopItemId":7})");

  // The character, image and video addresses and the parameters are left unset at first, to show
  // that the first three become null but the parameters an empty list.
  ShopItemView item;
  item.id = 101;
  item.name = "Summer dress";
  item.description = "Light.";
  item.price = 12.5;
  item.amount = 1;
  item.category = "outfits";
  item.is_character_related = true;
  item.shop_visible = true;
  item.purchase_kind = "gems";
  item.source_type = "outfit";
  item.server_available = true;
  EXPECT_EQ(
      json::to_compact(item.to_json_value()),
      R"({"amount":1,"category":"outfits","character":null,"description":"Light.","id":101,"imageUrl":null,)"
      R"("isCharacterRelated":true,"name":"Summer dress","parameters":[],"price":12.5,"purchaseKind":"gems",)"
      R"("serverAvailable":true,"shopVisible":true,"sourceType":"outfit","videoUrl":null})");

  item.character = "hiyori";
  item.image_url = "https://downloads.example.test/shop/items/101.png";
  item.parameters = {{"tier", -2}};
  // A price that is not a number has no JSON form and becomes null.
  item.price = std::numeric_limits<double>::quiet_NaN();
  const auto value = item.to_json_value();
  EXPECT_EQ(*value.find("price"), json::Value());
  EXPECT_EQ(*value.find("character"), json::Value("hiyori"));
  EXPECT_EQ(json::to_compact(*value.find("parameters")), R"([{"name":"tier","value":-2}])");

  // Infinity is treated like NaN, while the empty character and image address stay empty strings:
  // only an absent value turns into null.
  const ShopBundleView bundle{7,         "Starter", "", std::numeric_limits<double>::infinity(),
                              {101, -1}, "",        "", false};
  EXPECT_EQ(json::to_compact(bundle.to_json_value()),
            R"({"character":"","description":"","id":7,"imageUrl":"","itemIds":[101,-1],"name":"Starter",)"
            R"("serverAvailable":false,"totalPrice":null})");

  // A list is written in its own order, and an amount of zero is kept.
  const std::vector<OwnedShopItem> owned{{1, "a", 1}, {2, std::nullopt, 0}};
  EXPECT_EQ(json::to_compact(json::to_value(owned).value()),
            R"([{"amount":1,"character":"a","shopItemId":1},{"amount":0,"character":null,"shopItemId":2}])");
}

}  // namespace
}  // namespace nuvel::records
