// The hosted shop catalog: one broken catalog per rule with its exact message, what a valid catalog
// becomes, the address, gem-pack and Content-Length rules, and the download itself against a TLS test server
// that stands in for the download host (redirect chains, the 4 MiB bound with and without a declared
// length, refused statuses).
#include "features/shop/hosted_catalog.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/rfc3339.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/shop_routes.hpp"

namespace nuvel::shop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mutation = std::function<void(json::Value&)>;

// Returns a reference into the parsed tree, so a mutation that writes through it changes the
// catalog that mutated() then serializes.
json::Value& member(json::Value& value, const std::string& key) { return value.as_object().at(key); }
// The index counts from 0 and is not the item's ID: item(c, 0) has ID 1, item(c, 1) has ID 2 and
// item(c, 3) is the external gem pack with ID -1. Field messages such as "items[0].name" use the
// index, rule messages such as "Backend item 1" use the ID.
json::Value& item(json::Value& catalog, std::size_t i) { return member(catalog, "items").as_array().at(i); }
// The valid catalog holds one bundle, so index 0 is the one to use; its ID is 10.
json::Value& bundle(json::Value& catalog, std::size_t i) {
  return member(catalog, "bundles").as_array().at(i);
}

// Parses the valid catalog anew on each call, so what one case changes cannot reach the next. The
// result goes back to text because the reader takes a body, and a mutation is therefore judged
// from the JSON parsing onwards.
std::string mutated(const Mutation& change) {
  json::Value catalog = json::parse(testing::valid_shop_catalog()).value();
  change(catalog);
  return json::to_compact(catalog);
}

// Uses the real catalog address, as the test of the valid catalog does, so the changed body is the
// one difference between a refused and an accepted read.
Result<ShopCatalog> read_mutated(const Mutation& change) {
  return read_catalog_body(mutated(change), catalog_address());
}

// Fixes the starting point of the mutation tables below: if this catalog were refused, their
// messages would say nothing about the rule that a case breaks.
TEST(HostedCatalogTest, AValidCatalogBecomesTheShopsItemsAndBundles) {
  auto catalog = read_catalog_body(testing::valid_shop_catalog(), catalog_address());
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->catalog_version, "2026.12.1");
  EXPECT_EQ(catalog->catalog_sequence, 7u);
  // A fatal check, because the lines below index items 0 to 3 directly and would read past the end
  // of a shorter list.
  ASSERT_EQ(catalog->items.size(), 4u);
  const records::ShopItemView& background = catalog->items[0];
  EXPECT_EQ(background.name, "Night sky");
  EXPECT_EQ(background.description, " Stars ") << "descriptions are kept as sent";
  EXPECT_EQ(background.image_url, "https://downloads.nuvel.app/shop/v1/items/1.png");
  EXPECT_FALSE(background.character);
  EXPECT_TRUE(background.server_available);
  // The hat stands for a backend item that belongs to a character. It also carries a video and a
  // parameter, which the background is not checked for.
  const records::ShopItemView& hat = catalog->items[1];
  EXPECT_EQ(hat.character, "kessa") << "character IDs are lower-cased";
  EXPECT_EQ(hat.video_url, "https://downloads.nuvel.app/shop/v1/items/2.webm");
  EXPECT_EQ(hat.price, 250.0);
  ASSERT_EQ(hat.parameters.size(), 1u);
  EXPECT_EQ(hat.parameters[0].name, " slot ") << "parameter names are checked but kept as sent";
  // The external item differs from the backend ones in two ways seen here: its price may have a
  // fraction, and it is not available from the server. Comparing 4.99 with == holds because the
  // literal and the parsed text both give the nearest double.
  const records::ShopItemView& gems = catalog->items[3];
  EXPECT_EQ(gems.purchase_kind, "external");
  EXPECT_EQ(gems.price, 4.99);
  EXPECT_FALSE(gems.server_available);
  EXPECT_FALSE(gems.is_character_related);
  ASSERT_EQ(catalog->bundles.size(), 1u);
  EXPECT_EQ(catalog->bundles[0].character, "kessa");
  EXPECT_EQ(catalog->bundles[0].image_url, "https://downloads.nuvel.app/shop/v1/bundles/10.png");
  // Order counts in this comparison. Item 1, the background, is not in the bundle, and a case
  // below shows that adding it is refused.
  EXPECT_EQ(catalog->bundles[0].item_ids, (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(catalog->bundles[0].server_available);
}

// Each case changes the valid catalog and compares the complete message. Where a change offends
// more than one rule, the expected message also fixes which rule is checked first, so moving a
// check in the reader can fail a case although the catalog is still refused.
TEST(HostedCatalogTest, EachBrokenRuleRefusesTheWholeCatalogWithItsMessage) {
  // The name appears in failure output alone; the message must match the reader's error character
  // for character.
  struct Case {
    const char* name;
    Mutation change;
    std::string message;
  };
  // Starts with a space because it is appended to a field's path: "items[0].image" + host_rule
  // gives "items[0].image must use HTTPS under ...".
  const std::string host_rule = " must use HTTPS under downloads.nuvel.app/shop/v1/.";
  // Neighbouring cases mark where one check ends and the next begins. A catalogSequence of -1 gets
  // the general invalid-JSON message, while 0 and 2147483648, one past the largest signed 32-bit
  // value, get the range message. An external price of -1 fails the general range from 0, while 0
  // passes that and fails the later rule for a positive price. The preview key "+042" is reported
  // as 42, so the key is turned into a number before its value is checked.
  const std::vector<Case> cases = {
      {"schema 2", [](json::Value& c) { c.set("schemaVersion", 2); },
       "The hosted shop catalog uses an unsupported schema."},
      {"no bundles key", [](json::Value& c) { c.as_object().erase("bundles"); },
       std::string(kInvalidCatalogJson)},
      {"negative sequence", [](json::Value& c) { c.set("catalogSequence", -1); },
       std::string(kInvalidCatalogJson)},
      {"price as text", [](json::Value& c) { item(c, 0).set("price", "100"); },
       std::string(kInvalidCatalogJson)},
      {"blank version", [](json::Value& c) { c.set("catalogVersion", "  "); },
       "catalogVersion must be a non-empty string up to 64 characters."},
      {"sequence past 31 bits", [](json::Value& c) { c.set("catalogSequence", 2147483648LL); },
       "catalogSequence must be an integer between 1 and 2147483647."},
      {"sequence 0", [](json::Value& c) { c.set("catalogSequence", 0); },
       "catalogSequence must be an integer between 1 and 2147483647."},
      {"time without offset", [](json::Value& c) { c.set("generatedAt", "2026-12-14T10:00:00"); },
       "generatedAt must be an ISO-8601 timestamp with a timezone."},
      {"base without slash",
       [](json::Value& c) { c.set("assetBaseUrl", "https://downloads.nuvel.app/shop/v1"); },
       "assetBaseUrl must be exactly https://downloads.nuvel.app/shop/v1/."},
      {"characters differing in case",
       [](json::Value& c) { member(c, "characters").as_array()[1].set("id", "KESSA"); },
       "Shop catalog character IDs must be unique."},
      {"character id too long",
       [](json::Value& c) { member(c, "characters").as_array()[1].set("id", std::string(26, 'x')); },
       "characters[1].id must be a non-empty string up to 25 characters."},
      {"negative sort order",
       [](json::Value& c) { member(c, "characters").as_array()[0].set("sortOrder", -1); },
       "characters[0].sortOrder must be an integer between 0 and 2147483647."},
      {"unknown category kind",
       [](json::Value& c) { member(c, "categories").as_array()[1].set("kind", "Accessory"); },
       "categories[1].kind is invalid."},
      {"duplicate category",
       [](json::Value& c) { member(c, "categories").as_array()[1].set("id", "backgrounds"); },
       "Shop catalog category IDs must be unique."},
      {"preview key of letters",
       [](json::Value& c) { member(member(c, "previewTypes"), "items").set("abc", 1); },
       "previewTypes.items contains an invalid ID."},
      {"preview key 0", [](json::Value& c) { member(member(c, "previewTypes"), "bundles").set("0", 1); },
       "previewTypes.bundles contains an invalid ID."},
      {"preview value 0", [](json::Value& c) { member(member(c, "previewTypes"), "items").set("+042", 0); },
       "previewTypes.items.42 must be an integer between 1 and 2147483647."},
      {"too many items",
       [](json::Value& c) {
         // The loop stops at kMaxItems + 1 entries, one too many. All the copies share ID 1, yet
         // the size message is expected, so the size has to be checked before the IDs are
         // compared.
         json::Array& items = member(c, "items").as_array();
         while (items.size() <= kMaxItems) items.push_back(items[0]);
       },
       "The shop item or bundle collection is too large."},
      {"item id 0", [](json::Value& c) { item(c, 0).set("id", 0); }, "Duplicate or invalid item ID 0."},
      {"item id twice", [](json::Value& c) { item(c, 1).set("id", 1); }, "Duplicate or invalid item ID 1."},
      {"empty name", [](json::Value& c) { item(c, 0).set("name", ""); },
       "items[0].name must be a non-empty string up to 255 characters."},
      {"long description", [](json::Value& c) { item(c, 0).set("description", std::string(10001, 'd')); },
       "items[0].description must be a string up to 10000 characters."},
      {"empty character", [](json::Value& c) { item(c, 1).set("character", ""); },
       "items[1].character must be a non-empty string up to 25 characters."},
      {"empty image", [](json::Value& c) { item(c, 0).set("image", ""); },
       "items[0].image must be a non-empty string up to 512 characters."},
      {"image leaving the shop", [](json::Value& c) { item(c, 0).set("image", "../x.png"); },
       "items[0].image" + host_rule},
      {"image with encoded dots", [](json::Value& c) { item(c, 0).set("image", "%2E%2E/x.png"); },
       "items[0].image contains an unsafe path."},
      {"image with a backslash", [](json::Value& c) { item(c, 0).set("image", "items\\1.png"); },
       "items[0].image contains an unsafe path."},
      {"image with a query",
       [](json::Value& c) { item(c, 0).set("image", "https://downloads.nuvel.app/shop/v1/1.png?x=1"); },
       "items[0].image" + host_rule},
      {"image on a foreign host",
       [](json::Value& c) { item(c, 0).set("image", "https://cdn.example/shop/v1/1.png"); },
       "items[0].image" + host_rule},
      {"image over http",
       [](json::Value& c) { item(c, 0).set("image", "http://downloads.nuvel.app/shop/v1/1.png"); },
       "items[0].image" + host_rule},
      {"image on another port",
       [](json::Value& c) { item(c, 0).set("image", "https://downloads.nuvel.app:8443/shop/v1/1.png"); },
       "items[0].image" + host_rule},
      {"image with credentials",
       [](json::Value& c) { item(c, 0).set("image", "https://u:p@downloads.nuvel.app/shop/v1/1.png"); },
       "items[0].image" + host_rule},
      {"video in another scheme",
       [](json::Value& c) { item(c, 1).set("video", "ftp://downloads.nuvel.app/shop/v1/a"); },
       "items[1].video" + host_rule},
      {"too many parameters",
       [](json::Value& c) {
         json::Array parameters;
         // Counts from 0 to 100 inclusive, which makes 101 parameters. Each is well formed by
         // itself, so the number of them is what gets refused.
         for (int k = 0; k <= 100; ++k)
           parameters.push_back(json::parse(R"({"name":"p","value":1})").value());
         item(c, 0).set("parameters", std::move(parameters));
       },
       "items[0].parameters is too large."},
      {"blank parameter name",
       [](json::Value& c) { member(item(c, 1), "parameters").as_array()[0].set("name", " "); },
       "items[1].parameters[0].name must be a non-empty string up to 64 characters."},
      {"amount 0", [](json::Value& c) { item(c, 0).set("amount", 0); },
       "items[0].amount must be an integer between 1 and 2147483647."},
      {"unknown purchase kind", [](json::Value& c) { item(c, 0).set("purchaseKind", " gift "); },
       "Unknown purchase kind gift."},
      {"external item with a positive id", [](json::Value& c) { item(c, 3).set("id", 4); },
       "External item 4 has invalid category or character metadata."},
      {"external item in a backend category", [](json::Value& c) { item(c, 3).set("category", "hats"); },
       "External item -1 has invalid category or character metadata."},
      {"external item without product", [](json::Value& c) { item(c, 3).set("storeProductId", nullptr); },
       "External item -1 requires a store product ID."},
      {"gem count differing from the amount", [](json::Value& c) { item(c, 3).set("amount", 550); },
       "External item -1 has an invalid or duplicate store product ID."},
      {"product id of 16 characters",
       [](json::Value& c) { item(c, 3).set("storeProductId", "gems_12345678901"); },
       "External item -1 has an invalid or duplicate store product ID."},
      {"product id twice",
       [](json::Value& c) {
         // Takes a copy by value, not a reference: the entry is changed and then appended to the
         // array it came from, and the original must keep its ID.
         json::Value copy = item(c, 3);
         // A new negative ID keeps the copy clear of the duplicate-ID rule, so the repeated
         // product ID is what remains to be refused. The message names -2 because the second
         // holder of the product ID is at fault, not the first.
         copy.set("id", -2);
         member(c, "items").as_array().push_back(std::move(copy));
       },
       "External item -2 has an invalid or duplicate store product ID."},
      {"external price 0", [](json::Value& c) { item(c, 3).set("price", 0); },
       "External item -1 must have a positive price."},
      {"external price -1", [](json::Value& c) { item(c, 3).set("price", -1); },
       "items[3].price must be a finite number between 0 and 2147483647."},
      {"visible external item without artwork", [](json::Value& c) { item(c, 3).set("image", nullptr); },
       "Visible external item -1 requires R2 artwork."},
      {"all items external",
       [](json::Value& c) {
         json::Array& items = member(c, "items").as_array();
         // Removes the three backend items at the front and leaves the gem pack as the sole entry.
         items.erase(items.begin(), items.begin() + 3);
         // The bundle lists items 2 and 3, which have just been erased. Emptying the list keeps
         // the bundle rules out of this case, and an empty list is itself allowed.
         c.set("bundles", json::Array{});
       },
       "The hosted shop catalog contains no backend items."},
      {"backend item with a product id", [](json::Value& c) { item(c, 0).set("storeProductId", "gems_500"); },
       "Backend item 1 has invalid purchase metadata."},
      {"backend item in the gem category", [](json::Value& c) { item(c, 0).set("category", "gems"); },
       "Backend item 1 has an invalid category."},
      {"backend item in no category", [](json::Value& c) { item(c, 0).set("category", "nowhere"); },
       "Backend item 1 has an invalid category."},
      {"accessory without artwork", [](json::Value& c) { item(c, 1).set("image", nullptr); },
       "Accessory item 2 requires R2 artwork."},
      {"accessory of an unknown character", [](json::Value& c) { item(c, 1).set("character", "zed"); },
       "Backend item 2 has inconsistent character metadata."},
      {"character-related background",
       [](json::Value& c) {
         // Sets the character and the flag together so that they agree with each other; what makes
         // them inconsistent is that the item is a background.
         item(c, 0).set("character", "kessa");
         item(c, 0).set("isCharacterRelated", true);
       },
       "Backend item 1 has inconsistent character metadata."},
      {"visible background without artwork", [](json::Value& c) { item(c, 0).set("image", nullptr); },
       "Visible item 1 requires R2 artwork and preview metadata."},
      {"visible item without preview",
       [](json::Value& c) { member(member(c, "previewTypes"), "items").as_object().erase("2"); },
       "Visible item 2 requires R2 artwork and preview metadata."},
      {"preview key with a leading zero is no preview",
       [](json::Value& c) {
         json::Value& previews = member(member(c, "previewTypes"), "items");
         // Removes the plain key first, since the entry under "2" would otherwise satisfy the rule
         // and hide what "02" does.
         previews.as_object().erase("2");
         // The key "02" has the numeric value 2 and is not reported as an invalid ID, but it does
         // not count as the preview of item 2.
         previews.set("02", 2);
       },
       "Visible item 2 requires R2 artwork and preview metadata."},
      {"hidden accessory without preview",
       [](json::Value& c) { member(member(c, "previewTypes"), "items").as_object().erase("3"); },
       "Equippable item 3 requires preview metadata."},
      {"backend price 100.0", [](json::Value& c) { item(c, 0).set("price", 100.0); },
       "items[0].price must be an integer."},
      {"backend price -5", [](json::Value& c) { item(c, 0).set("price", -5); },
       "items[0].price must be an integer between 1 and 2147483647."},
      {"bundle id twice", [](json::Value& c) { member(c, "bundles").as_array().push_back(bundle(c, 0)); },
       "Duplicate bundle ID 10."},
      {"empty bundle", [](json::Value& c) { bundle(c, 0).set("itemIds", json::Array{}); },
       "Bundle 10 must contain items."},
      {"bundle listing an item twice",
       [](json::Value& c) {
         // Item 2 exists and is allowed in this bundle, so the repetition is the one thing wrong.
         bundle(c, 0).set("itemIds", json::Array{2, 2});
       },
       "Bundle 10 contains duplicate or unknown item IDs."},
      {"bundle listing the gem pack",
       [](json::Value& c) {
         // Item 1 is a background, which gives the cross-character message when it is listed with
         // item 2 alone, as a later case shows. Here the ID 5, which no item in the catalog has,
         // is reported instead, so unknown IDs have to be looked for before characters are
         // compared.
         bundle(c, 0).set("itemIds", json::Array{2, 1, 5});
       },
       "Bundle 10 contains duplicate or unknown item IDs."},
      {"bundle item id 0", [](json::Value& c) { bundle(c, 0).set("itemIds", json::Array{0}); },
       "bundles[0].itemIds must be an integer between 1 and 2147483647."},
      {"bundle of an unknown character", [](json::Value& c) { bundle(c, 0).set("character", "zed"); },
       "Bundle 10 has invalid character or preview metadata."},
      {"bundle without preview",
       [](json::Value& c) { member(member(c, "previewTypes"), "bundles").as_object().erase("10"); },
       "Bundle 10 has invalid character or preview metadata."},
      {"bundle with a background",
       [](json::Value& c) {
         // Both IDs are known and different, so the list passes the duplicate and unknown check
         // and reaches the character rule, which item 1 fails because it has no character.
         bundle(c, 0).set("itemIds", json::Array{2, 1});
       },
       "Bundle 10 contains a non-character or cross-character item."},
      {"bundle of another character's items", [](json::Value& c) { bundle(c, 0).set("character", "lorin"); },
       "Bundle 10 contains a non-character or cross-character item."},
      {"bundle without artwork", [](json::Value& c) { bundle(c, 0).set("image", nullptr); },
       "Bundle 10 requires R2 artwork."},
      {"bundle price with a fraction", [](json::Value& c) { bundle(c, 0).set("totalPrice", 1.5); },
       "bundles[0].totalPrice must be an integer."},
  };
  // An accepted catalog ends the whole test at once, because there is no error to read from it,
  // and the cases after it do not run. A wrong message is recorded and the loop goes on.
  for (const Case& c : cases) {
    auto read = read_mutated(c.change);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

// The counterpart of the table above: these catalogs lie close to a refused one and have to pass,
// so a rule made stricter by mistake shows up here.
TEST(HostedCatalogTest, RulesThatAcceptWhatLooksOdd) {
  // Three of these have a refused neighbour above. Capitals in an item's character pass because
  // IDs are lower-cased before they are compared. The timestamp may have a space for the "T" as
  // long as it has an offset. The preview key "+7" is accepted although no item has the ID 7.
  const std::vector<std::pair<const char*, Mutation>> accepted = {
      {"empty bundles", [](json::Value& c) { c.set("bundles", json::Array{}); }},
      {"an item's character in capitals", [](json::Value& c) { item(c, 2).set("character", "KESSA"); }},
      {"an external price 4.99 and a gems_ pack",
       [](json::Value& c) {
         item(c, 3).set("storeProductId", "gems_1");
         // The number in "gems_1" does not equal this amount of 3 and the item still passes,
         // whereas changing the amount alone to 550 is refused above. The two lines therefore
         // belong together.
         item(c, 3).set("amount", 3);
       }},
      {"a preview key with a plus sign beside the plain one",
       [](json::Value& c) { member(member(c, "previewTypes"), "items").set("+7", 1); }},
      {"a space between date and time",
       [](json::Value& c) { c.set("generatedAt", "2026-12-14 10:00:00.5+09:00"); }},
  };
  for (const auto& [name, change] : accepted) {
    auto read = read_mutated(change);
    // GoogleTest evaluates the streamed part when the check fails, so error() is not called on a
    // catalog that was read.
    EXPECT_TRUE(read) << name << ": " << read.error().message;
  }
}

TEST(HostedCatalogTest, AddressGemPackAndLengthRules) {
  // The short form allows up to ten digits: "gems_1234567890" is 15 characters long, and one digit
  // more makes the 16 that are refused below.
  for (const char* id : {"nuvel_gems_500", "nuvel_gems_13000", "gems_1", "gems_1234567890"})
    EXPECT_TRUE(is_gem_pack_id(id)) << id;
  // Covers a leading zero, an eleventh digit, no digits, a letter after digits, and a long-form
  // number that is refused although 500 is accepted, so the long form takes certain numbers and
  // not just any digits.
  for (const char* id : {"gems_0100", "gems_12345678901", "gems_", "nuvel_gems_501", "gems_12a"})
    EXPECT_FALSE(is_gem_pack_id(id)) << id;

  struct Length {
    // One string for each Content-Length header in the reply. An empty list means that the header
    // is absent, which differs from a list holding one empty string.
    std::vector<std::string> values;
    std::string message;  // empty: accepted
  };
  // The bound is 4 * 1024 * 1024 = 4194304 bytes and is itself allowed; 4194305 is too large. A
  // missing header passes, since the body is still counted while it is read. Two headers are
  // invalid even when they agree, as in "12" and "12". The 20-digit value does not fit in 64 bits
  // and is reported as invalid, not as too large.
  const std::vector<Length> lengths = {
      {{}, ""},
      {{"4194304"}, ""},
      {{"+4194304"}, ""},
      {{"4194305"}, std::string(kCatalogTooLarge)},
      {{"-1"}, std::string(kInvalidContentLength)},
      {{""}, std::string(kInvalidContentLength)},
      {{"+"}, std::string(kInvalidContentLength)},
      {{"12", "12"}, std::string(kInvalidContentLength)},
      {{"1\x7f"}, std::string(kInvalidContentLength)},
      {{"99999999999999999999"}, std::string(kInvalidContentLength)},
  };
  for (const Length& length : lengths) {
    http::Headers headers;
    // Adds a separate header for each value instead of joining them, which is how the duplicate
    // case comes about.
    for (const std::string& value : length.values) headers.push_back({"content-length", value});
    Result<void> checked = check_content_length(headers);
    // Turns an accepted length into an empty string, so one comparison covers both outcomes and
    // also catches a refusal with the wrong message.
    EXPECT_EQ(checked ? std::string() : checked.error().message, length.message)
        << (length.values.empty() ? "none" : length.values[0]);
  }

  // Small "t" and "z", a space as separator, a fraction, a leap day and the leap second 60 are all
  // accepted.
  for (const char* time : {"2026-12-14T10:00:00Z", "2026-12-14t10:00:00.123z", "2024-02-29 23:59:60-05:30"})
    EXPECT_TRUE(util::is_rfc3339_date_time(time)) << time;
  // In order: no offset, 29 February in a year that is no leap year, hour 24, no seconds, an
  // offset without its colon, and a decimal point with no digits after it.
  for (const char* time : {"2026-12-14T10:00:00", "2025-02-29T10:00:00Z", "2026-12-14T24:00:00Z",
                           "2026-12-14T10:00Z", "2026-12-14T10:00:00+0900", "2026-12-14T10:00:00.Z"})
    EXPECT_FALSE(util::is_rfc3339_date_time(time)) << time;
}

// GoogleTest builds a new fixture for each test, so scripted replies and recorded requests do not
// carry over and the request counts below start from zero.
class CatalogDownloadTest : public ::testing::Test {
 protected:
  // Runs the download coroutine to its end. An empty result means that it did not finish, which is
  // thrown so that it cannot pass for a refusal: the tests below expect many errors, and a hang
  // must not look like one.
  Result<ShopCatalog> fetch() {
    auto out = runtime::test_support::run_coroutine(fetch_hosted_catalog());
    if (!out) throw std::runtime_error("the fetch did not finish");
    return std::move(*out);
  }
  // A redirect from `from` to `to` on the catalog host.
  void redirect(std::string_view from, std::string to) {
    // The target goes into the Location header as it is given, so relative targets reach the
    // client unresolved and its own resolution is tested.
    host_.server().add_reply("GET", from, testing::scripted_reply(302, "", {{"Location", std::move(to)}}));
  }
  testing::CatalogHost host_;
};

TEST_F(CatalogDownloadTest, TheCatalogIsFetchedWithTheShopsHeaders) {
  host_.serve_catalog();
  auto catalog = fetch();
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->items.size(), 4u);
  // Reads the first recorded request, so the headers checked are those that arrived at the server.
  const auto request = host_.server().requests().at(0);
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_FALSE(request.header("authorization"));
}

// The limit is shown from both sides, with one chain that just fits and one that is a single hop
// longer.
TEST_F(CatalogDownloadTest, FourRedirectsAreFollowedAndTheFifthIsRefused) {
  const std::string base = shop_base_address();
  // The four hops use each form a Location may take here: a full address, an absolute path, and a
  // name relative to the current address.
  redirect(testing::kCatalogPath, base + "r1.json");
  redirect("/shop/v1/r1.json", "/shop/v1/r2.json");
  redirect("/shop/v1/r2.json", "r3.json");
  redirect("/shop/v1/r3.json", base + "r4.json");
  host_.serve(testing::valid_shop_catalog(), 200, {}, "/shop/v1/r4.json");
  auto followed = fetch();
  ASSERT_TRUE(followed) << followed.error().message;

  redirect(testing::kCatalogPath, base + "s1.json");
  // Gives s1 to s2 up to s4 to s5. With the redirect from the catalog path to s1 that makes five,
  // one more than is followed.
  for (int hop = 1; hop <= 4; ++hop)
    redirect("/shop/v1/s" + std::to_string(hop) + ".json", base + "s" + std::to_string(hop + 1) + ".json");
  // The last target holds a valid catalog, so following it would succeed; the refusal can come
  // from the count alone.
  host_.serve(testing::valid_shop_catalog(), 200, {}, "/shop/v1/s5.json");
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not fetch the hosted catalog: too many shop catalog redirects");
  // Each chain makes five requests: the catalog path and r1 to r4, then the catalog path and s1 to
  // s4. A request for s5 would make eleven.
  EXPECT_EQ(host_.server().requests().size(), 10u) << "the fifth redirect target is never requested";
}

// Each target breaks the rule in one way: plain HTTP, another host, a path outside /shop/v1/, a
// query, encoded dots, or a user name. Each is the first redirect of its fetch, so the limit on
// hops plays no part.
TEST_F(CatalogDownloadTest, RedirectsLeavingTheTrustedOriginAreRefused) {
  for (const char* target :
       {"http://downloads.nuvel.app/shop/v1/x.json", "https://other.nuvel.app/shop/v1/x.json",
        "/shop/v2/x.json", "/shop/v1/x.json?v=2", "/shop/v1/%2e%2e/x.json",
        "https://u@downloads.nuvel.app/shop/v1/x.json"}) {
    redirect(testing::kCatalogPath, target);
    auto refused = fetch();
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().message,
              "Could not fetch the hosted catalog: shop catalog redirect left the trusted R2 origin")
        << target;
  }
}

TEST_F(CatalogDownloadTest, TheFourMebibyteBoundHoldsWithAndWithoutADeclaredLength) {
  std::string exact = testing::valid_shop_catalog();
  // Pads the catalog with spaces to exactly the bound. JSON allows white space after the value, so
  // the body stays valid and its size is the one thing tested.
  exact.resize(kMaxCatalogBytes, ' ');
  // A chunked reply declares no length, so the check of the header cannot help and the bytes have
  // to be counted as they arrive. Both ways must give the same limit and the same message.
  for (bool chunked : {false, true}) {
    testing::ScriptedReply reply =
        testing::scripted_reply(200, exact, {{"Content-Type", "application/json"}});
    reply.chunked = chunked;
    host_.server().add_reply("GET", testing::kCatalogPath, reply);
    auto accepted = fetch();
    EXPECT_TRUE(accepted) << chunked << ": " << (accepted ? "" : accepted.error().message);

    // One more space makes the body a byte too long while it remains valid JSON, so the refusal
    // comes from the size.
    reply.body.push_back(' ');
    host_.server().add_reply("GET", testing::kCatalogPath, reply);
    auto refused = fetch();
    ASSERT_FALSE(refused) << chunked;
    EXPECT_EQ(refused.error().message, kCatalogTooLarge) << chunked;
  }
  // A body far past the bound (an endless one is cut off the same way) is abandoned while it arrives.
  testing::ScriptedReply endless = testing::scripted_reply(200, std::string(24 * 1024 * 1024, ' '));
  // Sends 24 MiB, six times the bound, without announcing it, so the client learns of the size by
  // counting.
  endless.chunked = true;
  host_.server().add_reply("GET", testing::kCatalogPath, endless);
  auto cut = fetch();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, kCatalogTooLarge);
}

TEST_F(CatalogDownloadTest, RefusedStatusesAndBrokenBodiesEndTheFetch) {
  for (unsigned status : {304U, 404U, 503U}) {
    // A 304 reply has no body by the HTTP standard. The other bodies are not JSON, yet the status
    // message is expected, so the status has to be checked before the body is parsed.
    host_.serve(status == 304 ? "" : "not a catalog", status);
    auto refused = fetch();
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().message, "The hosted catalog returned HTTP " + std::to_string(status) + ".");
  }
  // (Two Content-Length headers cannot be sent through the test server, which writes its own; the header
  // rule's table above covers them.)
  host_.serve("{\"schemaVersion\":1,", 200);
  // The object is cut off after a comma but arrives with status 200, so it gets as far as the
  // parser. The error is the parser's own, without the "Could not fetch" prefix.
  auto broken = fetch();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kInvalidCatalogJson);
}

TEST_F(CatalogDownloadTest, AnUnreachableHostIsAFetchFailure) {
  host_.route_to(9);
  auto refused = fetch();
  ASSERT_FALSE(refused);
  // Compares the prefix alone, so the test does not depend on how the failed connection is worded.
  EXPECT_THAT(refused.error().message, StartsWith("Could not fetch the hosted catalog: "));
}

}  // namespace
}  // namespace nuvel::shop
