// The shop's refresh and purchases against the test backend on 127.0.0.1 and a TLS stand-in for the
// download host: what a purchase sends (with the sequence of the catalog fetched for it), the purchases
// refused before anything is sent, the reply's reading, and the refresh's warnings; each purchase carries its
// own identifier as its Idempotency-Key.
#include "features/shop/shop_purchases.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/shop_routes.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::shop {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The catalog fixture names characters of its own, which the program's character catalogue does not know.
std::optional<std::string> any_character(std::string_view) { return std::nullopt; }

// Each test serves a catalog on catalog_ and queues a backend reply, then runs the shop call and
// reads what the backend recorded. The recorded requests add up over a whole test, so a later
// purchase is found at the next index or at back(), and one check for emptiness covers every call
// made before it.
class ShopPurchasesTest : public testing::SignedInFixture {
 protected:
  // The stored session file. Tests compare its text to see whether a reply changed the session,
  // and remove it to be signed out.
  fs::path auth_file() const { return *dir_ / "roaming" / "Nuvel" / "auth.json"; }
  // Counts requests whose target equals the given path exactly; a target with a query string after
  // the path would not be counted.
  std::size_t backend_requests(std::string_view target) const {
    std::size_t count = 0;
    for (const auto& request : backend_->requests()) count += request.target == target ? 1 : 0;
    return count;
  }
  testing::CatalogHost catalog_;
};

// Three purchases in a row: an item with a character, a background, and a bundle. The catalog
// changes in between, so a sequence kept from an earlier purchase would show in the bodies.
TEST_F(ShopPurchasesTest, APurchaseSendsItsBodyWithTheSequenceOfAFreshCatalog) {
  catalog_.serve_catalog();
  reply("POST", std::string(kBuyItemPath), 200, R"({"success":"  Enjoy your hat  ","num_tokens":750})");
  // The padded, upper-case name goes out as "kessa" in the body below, so the character is trimmed
  // and lower-cased before it is compared and sent.
  auto bought = run(buy_item(2, "  KESSA ", any_character));
  ASSERT_TRUE(bought) << bought.error().message;
  EXPECT_EQ(bought->message, "  Enjoy your hat  ") << "the backend's confirmation is kept as sent";
  EXPECT_EQ(bought->balance, 750);
  EXPECT_EQ(bought->purchased_id, 2);
  auto request = backend_->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The caller passes no sequence; the 7 can only come from the catalog served above. The
  // comparison is on the exact text, so key order and spacing count too.
  EXPECT_EQ(request.body, R"({"item_id":2,"character":"kessa","catalog_sequence":7})");
  EXPECT_EQ(request.header("authorization"), "Token tok-123");
  EXPECT_EQ(request.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(request.header("content-type"), "application/json");

  // The next purchase downloads the catalog again and sends the sequence it now has.
  std::string newer = testing::valid_shop_catalog();
  // The 20 is the length of the searched text, quotes and space included. If the fixture were
  // written differently, find would give npos and replace would throw, so the test cannot go on
  // with the old sequence unnoticed.
  newer.replace(newer.find("\"catalogSequence\": 7"), 20, "\"catalogSequence\": 8");
  catalog_.serve(newer);
  // Also shows that 201 counts as success, that an unknown key is ignored, and that a reply
  // without num_tokens leaves the balance empty instead of zero.
  reply("POST", std::string(kBuyItemPath), 201, R"({"success":"  ","unknown":1})");
  auto background = run(buy_item(1, "lorin", any_character));
  ASSERT_TRUE(background) << background.error().message;
  EXPECT_EQ(background->message, kItemPurchased) << "a blank confirmation gives the default message";
  EXPECT_FALSE(background->balance);
  EXPECT_EQ(backend_->requests().at(1).body, R"({"item_id":1,"character":"","catalog_sequence":8})")
      << "a background carries no character, whatever the page passed";
  // Two purchases, two downloads: the catalog is not reused even though the first one was fetched
  // moments before.
  EXPECT_EQ(catalog_.catalog_requests(), 2u);

  catalog_.serve_catalog();
  reply("POST", std::string(kBuyBundlePath), 200, "{}");
  auto pair = run(buy_bundle(10, "Kessa", any_character));
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->message, kBundlePurchased);
  EXPECT_EQ(backend_->requests().at(2).body, R"({"bundle_id":10,"character":"kessa","catalog_sequence":7})");

  // Every purchase has an identifier of its own, a random UUID after "purchase-".
  std::vector<std::string> keys;
  // A request without the header adds an empty string, which then fails the pattern below instead
  // of stopping the test here.
  for (const auto& sent : backend_->requests())
    keys.emplace_back(sent.header("idempotency-key").value_or(""));
  // The pattern must match the whole key. The fixed 4 and the [89ab] are the version and variant
  // digits of a random UUID.
  for (const std::string& key : keys)
    EXPECT_THAT(key,
                MatchesRegex("purchase-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(keys.at(0), keys.at(1));
  EXPECT_NE(keys.at(1), keys.at(2));
}

// With the optional last argument the caller chooses the key itself, and it is sent unchanged,
// with no "purchase-" UUID made in its place.
TEST_F(ShopPurchasesTest, APurchaseSendsTheIdentifierItWasGiven) {
  for (bool bundle : {false, true}) {
    catalog_.serve_catalog();
    reply("POST", std::string(bundle ? kBuyBundlePath : kBuyItemPath), 200, "{}");
    auto bought = run(bundle ? buy_bundle(10, "kessa", any_character, "purchase-given")
                             : buy_item(2, "kessa", any_character, "purchase-given"));
    ASSERT_TRUE(bought) << bought.error().message;
    // Requests of both rounds are kept, so back() is the one just sent.
    EXPECT_EQ(backend_->requests().back().header("idempotency-key"), "purchase-given") << bundle;
  }
}

// Every refusal here is decided from the catalog or the character check, before the backend is
// involved. No reply is queued, and the check at the end covers all nine attempts together.
TEST_F(ShopPurchasesTest, PurchasesTheCatalogRefusesSendNothing) {
  struct Case {
    const char* name;
    bool bundle;
    std::int64_t id;
    const char* character;
    std::string message;
  };
  // Each row fails for one reason. Item 2, for example, is bought without trouble by "kessa" in
  // the first test, so with "lorin" only the owner is wrong.
  const Case cases[] = {
      {"a gem pack", false, -1, "", "This item is only available through the mobile store."},
      {"a hidden item", false, 3, "kessa", "This item is only available in a bundle."},
      {"an item not in the catalog", false, 99, "kessa",
       "Shop item was not found in the current hosted catalog."},
      {"another character's item", false, 2, "lorin", "This item belongs to kessa."},
      {"another character's bundle", true, 10, "lorin", "This bundle belongs to kessa."},
      {"a bundle not in the catalog", true, 11, "kessa",
       "Bundle was not found in the current hosted catalog."},
  };
  for (const Case& c : cases) {
    catalog_.serve_catalog();
    auto refused = run(c.bundle ? buy_bundle(c.id, c.character, any_character)
                                : buy_item(c.id, c.character, any_character));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // A character the user may not select is refused as its selection would be, item and bundle alike.
  const auto not_selectable = [](std::string_view) -> std::optional<std::string> {
    return "Character is not available in this build";
  };
  for (const bool bundle : {false, true}) {
    catalog_.serve_catalog();
    auto refused =
        run(bundle ? buy_bundle(10, "kessa", not_selectable) : buy_item(2, "kessa", not_selectable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Character is not available in this build");
  }
  // Without a catalog there is no sequence to send and nothing to check the item against, so the
  // purchase stops with the download's status in its message.
  catalog_.serve("{}", 503);
  auto unavailable = run(buy_item(2, "kessa", any_character));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message,
            "Shop unavailable. Refresh and try again. The hosted catalog returned HTTP 503.");
  EXPECT_TRUE(backend_->requests().empty()) << "no purchase request was made";
}

TEST_F(ShopPurchasesTest, RefusedAndUnreadablePurchaseReplies) {
  // Taken before the first reply, so the comparison after the loop covers the whole file, not just
  // its token.
  const std::string stored = testing::read_text(auth_file());
  struct Case {
    unsigned status;
    std::string body;
    std::string message;  // a leading "*" asks for a prefix
  };
  // The message comes from a fixed text for 401, from "detail" when the body has one, and from the
  // status line when the body is empty. A 200 whose body is not valid JSON, or gives a key twice,
  // is an error too, not a purchase with the default message.
  const Case cases[] = {
      {401, "{}", "Session expired. Sign in again."},
      {402, R"({"detail":"Not enough gems."})", "Not enough gems."},
      {426, "", "Nuvel returned 426 Upgrade Required."},
      {200, "<html>", "*Could not read the purchase response: "},
      {200, R"({"success":"a","success":"b"})", "*Could not read the purchase response: "},
  };
  for (const Case& c : cases) {
    catalog_.serve_catalog();
    reply("POST", std::string(kBuyItemPath), c.status, c.body);
    // Item 1 is a background, so the empty character is accepted and the request does reach the
    // backend.
    auto refused = run(buy_item(1, "", any_character));
    ASSERT_FALSE(refused) << c.status;
    // The star is only a mark for this loop; substr(1) drops it before comparing.
    if (c.message.starts_with('*')) {
      EXPECT_THAT(refused.error().message, StartsWith(c.message.substr(1)));
    } else {
      EXPECT_EQ(refused.error().message, c.message);
    }
  }
  EXPECT_EQ(testing::read_text(auth_file()), stored) << "a 401 keeps the stored session";

  // Runs after the comparison above because this reply does change the file: the session stays,
  // but its e-mail status becomes "unchecked".
  catalog_.serve_catalog();
  reply("POST", std::string(kBuyItemPath), 403, R"({"code":"EMAIL_VERIFICATION_REQUIRED"})");
  auto unverified = run(buy_item(1, "", any_character));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message, "Verify your email address to continue.");
  EXPECT_THAT(testing::read_text(auth_file()), HasSubstr("unchecked"));
}

TEST_F(ShopPurchasesTest, TheRefreshShowsTheCatalogWithWhatIsOwned) {
  catalog_.serve_catalog();
  // Three entries: a plain one, one with a blank character, and one whose shop_item is null. Only
  // the first two can be tied to an item.
  reply("GET", std::string(kOwnedItemsPath), 200,
        R"([{"amount": 1, "character": "kessa", "shop_item": {"id": 2}},
            {"amount": 2, "character": "   ", "shop_item": {"id": 1}},
            {"amount": 5, "shop_item": null}])");
  auto refreshed = run(refresh_shop());
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_TRUE(refreshed->available);
  EXPECT_TRUE(refreshed->signed_in);
  EXPECT_FALSE(refreshed->warning);
  EXPECT_EQ(refreshed->catalog_sequence, 7u);
  EXPECT_EQ(refreshed->items.size(), 4u);
  ASSERT_EQ(refreshed->owned.size(), 2u) << "an entry without a shop item is left out";
  EXPECT_EQ(refreshed->owned[0].character, "kessa");
  EXPECT_FALSE(refreshed->owned[1].character) << "a blank character is none";
  EXPECT_EQ(refreshed->owned[1].amount, 2u);
  EXPECT_EQ(backend_->requests().at(0).header("authorization"), "Token tok-123");

  // Owned items refused with 401: the catalog with the warning, and the session stays.
  catalog_.serve_catalog();
  reply("GET", std::string(kOwnedItemsPath), 401, "");
  // The refresh still succeeds here: the problem with the owned items goes into the warning, and
  // the catalog stays usable with an empty owned list.
  auto expired = run(refresh_shop());
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->available);
  EXPECT_TRUE(expired->owned.empty());
  EXPECT_EQ(expired->warning, "Session expired. Sign in again.");
  EXPECT_TRUE(fs::exists(auth_file()));

  // Owned items refused because the address is not verified: the refresh fails.
  catalog_.serve_catalog();
  // The code is in lower case and comes with a 400, while the purchase test has it in upper case
  // with a 403; both lead to the same message.
  reply("GET", std::string(kOwnedItemsPath), 400, R"({"code":"email_verification_required"})");
  auto unverified = run(refresh_shop());
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message, "Verify your email address to continue.");
}

TEST_F(ShopPurchasesTest, ARefreshWithoutTheCatalogOrTheSessionAsksNothingOfTheBackend) {
  // The catalog is asked for first. When it fails, the owned items are not requested although the
  // user is signed in.
  catalog_.serve("{}", 404);
  auto down = run(refresh_shop());
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->available);
  EXPECT_TRUE(down->signed_in);
  EXPECT_TRUE(down->items.empty());
  // Zero stands for no catalog; the served fixture has 7.
  EXPECT_EQ(down->catalog_sequence, 0u);
  EXPECT_EQ(down->warning,
            "Shop unavailable. Check your connection and retry. The hosted catalog returned HTTP 404.");

  // Removing the file is enough to be signed out. The catalog is shown all the same, and being
  // signed out is not worth a warning.
  fs::remove(auth_file());
  catalog_.serve_catalog();
  auto signed_out = run(refresh_shop());
  ASSERT_TRUE(signed_out);
  EXPECT_TRUE(signed_out->available);
  EXPECT_FALSE(signed_out->signed_in);
  EXPECT_FALSE(signed_out->warning);
  EXPECT_EQ(backend_requests(kOwnedItemsPath), 0u);
  // Covers both halves of the test, and any target, not just the owned items.
  EXPECT_TRUE(backend_->requests().empty());
}

}  // namespace
}  // namespace nuvel::shop
