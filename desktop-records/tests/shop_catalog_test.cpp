/*
 * Checks read_shop_manifest twice over: once on a complete fixture file, field by field, and once
 * on a table of small catalogs that each exercise one rule of the reader. The fixture test covers
 * number kinds, integer limits and absent optional fields. The table covers the error texts, and
 * builds most of its inputs with catalog_with from shared pieces of an item, so that a case shows
 * little more than the part it is about.
 */
#include "desktop_records/shop_catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

TEST(ShopCatalog, ReadsTheFixtureWithNumbersInTheKindTheyWereWrittenIn) {
  auto catalog = read_shop_manifest(fixture("desktop-records/tests/fixtures/catalog-v2.json"));
  // An ASSERT stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->schema_version, 2u);
  // The sequence is signed, and a negative one is read without complaint.
  EXPECT_EQ(catalog->catalog_sequence, -1);
  EXPECT_EQ(catalog->characters, (std::vector<ManifestCharacter>{{"hiyori", "Hiyori", 1}}));
  ASSERT_EQ(catalog->categories.size(), 2u);
  // The last number is the largest signed 64-bit integer, so it must be read without passing
  // through a double, which would round it.
  EXPECT_EQ(catalog->categories[1], (ManifestCategory{"gems", "Gems", "currency", 9223372036854775807}));

  // A key repeated inside a preview map keeps its last value.
  EXPECT_EQ(catalog->preview_types.items.at("101").value, json::Value(3u));
  EXPECT_EQ(catalog->preview_types.items.at("102").value, json::Value(2.5));
  EXPECT_EQ(catalog->preview_types.bundles.at("7").value, json::Value(-4));

  // The size is asserted before indexing, since the references taken below would otherwise reach
  // past the end of a shorter list.
  ASSERT_EQ(catalog->items.size(), 3u);
  const auto& dress = catalog->items[0];
  // Prices keep the kind they were written in: 12.5 is floating, 1200 unsigned and -3 signed. The
  // kind is compared as well as the number, so a reader that turned prices into doubles would
  // fail.
  EXPECT_EQ(dress.price.value.kind(), json::Value::Kind::floating);
  EXPECT_EQ(dress.price.value.as_f64(), 12.5);
  EXPECT_EQ(dress.character, std::optional<std::string>("hiyori"));
  EXPECT_EQ(dress.image, std::optional<std::string>("items/101.png"));
  // These are the two ends of the signed 32-bit range; the table below shows that 2147483648, one
  // higher, is refused.
  EXPECT_EQ(dress.parameters,
            (std::vector<ShopParameter>{{"outfit_index", -2147483648}, {"tier", 2147483647}}));

  const auto& pack = catalog->items[1];
  EXPECT_EQ(pack.price.value.kind(), json::Value::Kind::unsigned_int);
  EXPECT_EQ(pack.price.value.as_u64(), 1200u);
  // The amount is signed too, and a negative one is not rejected by the reader.
  EXPECT_EQ(pack.amount, -5);
  EXPECT_EQ(pack.character, std::nullopt);
  EXPECT_EQ(pack.store_product_id, std::nullopt);
  EXPECT_EQ(pack.image, std::nullopt);
  EXPECT_EQ(pack.video, std::nullopt);

  const auto& refund = catalog->items[2];
  EXPECT_EQ(refund.price.value.kind(), json::Value::Kind::signed_int);
  EXPECT_EQ(refund.price.value.as_i64(), -3);
  EXPECT_EQ(refund.store_product_id, std::optional<std::string>("com.example.gems.refund"));

  ASSERT_EQ(catalog->bundles.size(), 2u);
  EXPECT_EQ(catalog->bundles[0].total_price.value, json::Value(100.0));
  EXPECT_EQ(catalog->bundles[0].item_ids, (std::vector<std::int64_t>{101, 102}));
  EXPECT_EQ(catalog->bundles[0].image, std::nullopt);
  // Minus zero is a float, not an integer.
  EXPECT_EQ(catalog->bundles[1].total_price.value.kind(), json::Value::Kind::floating);
}

// A catalog whose one item or bundle is the case's text.
std::string catalog_with(const std::string& item, const std::string& bundle = "") {
  // Both arguments are pasted in unchanged between the brackets. An empty one leaves an empty
  // list, and malformed text goes to the reader as it is.
  return R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":0,"generatedAt":"t","assetBaseUrl":"a",)"
         R"("characters":[],"categories":[],"previewTypes":{"items":{},"bundles":{}},"items":[)" +
         item + R"(],"bundles":[)" + bundle + "]}";
}

// Ends in a comma so that more keys can follow directly. Together with kItemTail it makes an item
// with its required keys; a case can insert optional keys between the two or stop early with a
// faulty one.
const std::string kItemHead = R"("id":1,"name":"n","description":"d","price":1,"amount":1,"category":"c",)";
const std::string kItemTail =
    R"("isCharacterRelated":false,"shopVisible":true,"purchaseKind":"p","sourceType":"s","parameters":[])";

TEST(ShopCatalog, ReaderRules) {
  struct Case {
    const char* name;
    // Owned strings are needed here because most texts are concatenated at run time; the expected
    // messages are plain literals.
    std::string text;
    const char* expected;
  };
  // A bad value is reported where it is met, before missing keys are looked for. That is why
  // {"schemaVersion":2.0} yields the type error although the rest of the catalog is absent. When
  // several keys are missing only one is named, previewTypes before items. An object may also be
  // given as an array of its fields in order: 14 elements for an item is an invalid length, while
  // a 16th is reported as trailing characters. A key counts as duplicate even if its first value
  // was null, and a bundle may omit its image but not its character.
  const Case cases[] = {
      {"empty catalog", catalog_with(""), "<ok>"},
      {"item with all four optional keys null",
       catalog_with("{" + kItemHead + R"("character":null,"storeProductId":null,"image":null,"video":null,)" +
                    kItemTail + "}"),
       "<ok>"},
      {"without previewTypes and items",
       R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":0,)"
       R"("generatedAt":"t","assetBaseUrl":"a","characters":[],"categories":[]})",
       "missing field `previewTypes`"},
      {"sequence past i64",
       R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"schema as a float", R"({"schemaVersion":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"schema negative", R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {"price as a string of digits", catalog_with(R"({"id":1,"name":"n","description":"d","price":"12"})"),
       "invalid type: string \"12\", expected a JSON number"},
      {"price null", catalog_with(R"({"id":1,"name":"n","description":"d","price":null})"),
       "invalid type: null, expected a JSON number"},
      {"character twice, first null", catalog_with(R"({"character":null,"character":"x"})"),
       "duplicate field `character`"},
      {"shopVisible as 1", catalog_with("{" + kItemHead + R"("isCharacterRelated":false,"shopVisible":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"item array form with 14 elements",
       catalog_with(R"([1,"n","d",1,1,"c",null,false,true,"p",null,"s",null,null])"),
       "invalid length 14, expected struct ManifestItem with 15 elements"},
      {"item array form with 16 elements",
       catalog_with(R"([1,"n","d",1,1,"c",null,false,true,"p",null,"s",null,null,[],0])"),
       "trailing characters"},
      {"item array form with a trailing comma",
       catalog_with(R"([1,"n","d",1,1,"c",null,false,true,"p",null,"s",null,null,[],])"), "trailing comma"},
      {"parameter past i32",
       catalog_with("{" + kItemHead + R"("parameters":[{"name":"p","value":2147483648}]})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"parameters null", catalog_with("{" + kItemHead + R"("parameters":null})"),
       "invalid type: null, expected a sequence"},
      {"item null", catalog_with("null"), "invalid type: null, expected struct ManifestItem"},
      {"bundle without character",
       catalog_with("", R"({"id":1,"name":"n","description":"d","totalPrice":1,"itemIds":[]})"),
       "missing field `character`"},
      {"bundle without image",
       catalog_with("",
                    R"({"id":1,"name":"n","description":"d","totalPrice":1,"itemIds":[],"character":"c"})"),
       "<ok>"},
      {"itemIds holding a float", catalog_with("", R"({"id":1,"itemIds":[2.0]})"),
       "invalid type: floating point `2.0`, expected i64"},
      {"itemIds holding null", catalog_with("", R"({"id":1,"itemIds":[null]})"),
       "invalid type: null, expected i64"},
      {"itemIds null", catalog_with("", R"({"id":1,"itemIds":null})"),
       "invalid type: null, expected a sequence"},
      {"preview items as a list",
       R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":0,)"
       R"("generatedAt":"t","assetBaseUrl":"a","characters":[],"categories":[],)"
       R"("previewTypes":{"items":[]}})",
       "invalid type: sequence, expected a map"},
      {"preview value as text",
       R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":0,)"
       R"("generatedAt":"t","assetBaseUrl":"a","characters":[],"categories":[],)"
       R"("previewTypes":{"items":{"1":"x"}}})",
       "invalid type: string \"x\", expected a JSON number"},
      {"previewTypes as a list of one",
       R"({"schemaVersion":1,"catalogVersion":"v","catalogSequence":0,)"
       R"("generatedAt":"t","assetBaseUrl":"a","characters":[],"categories":[],)"
       R"("previewTypes":[{}]})",
       "invalid length 1, expected struct ManifestPreviewTypes with 2 elements"},
      {"text after the catalog", catalog_with("") + "{}", "trailing characters"},
  };
  // The position is stripped so that the expected texts do not depend on how long the surrounding
  // catalog is. The case name is printed on a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_shop_manifest(c.text))), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::records
