// What the download host and the backend answer the desktop's features with, checked beyond their readers;
// every input is read as each of them.
//
// The signed update feed as the updater checks it: the signature over the raw bytes (signed with the test
// key, so that inputs get past it), then the release's fields, time stamp and installer address. A release
// the check takes is the feed reader's record, of this platform and channel, with a size the installer cap
// allows, a lower-case SHA-256, and an installer on the download host over https in the signed version's
// folder; its version names one plain folder, and its installer one plain file in it. A changed byte fails
// the signature.
//
// The hosted shop catalog's rules over the body as it came from the catalog's address, the asset address
// rule on the input as an address, and the announced-length rule on it as a Content-Length value. A catalog
// the rules take is within its bounds, every item and bundle id is unique, every price is finite, every
// bundle holds backend items of the catalog, and every picture and video it names is an https address under
// the shop folder of the download host. An address the asset rule takes lies there too; a length the rule
// takes is decimal digits of at most 4 MiB.
//
// The rewards checks that every backend reply passes before anything of it is shown, on the Moonfall Wish
// state, the spin reply (its state and receipt) and the first week's daily state. A state the checks take
// has a wheel of one to twelve distinct prizes of known kinds whose weights make up the whole, at most one
// banked spin, and a last spin that is one of its prizes; a daily state has the seven days in order, at most
// one of them available, and that one is the day it names. What the checks take gives its value form.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "capabilities/web_url.hpp"
#include "desktop_records/app_release.hpp"
#include "desktop_records/reward_records.hpp"
#include "features/app_update/app_update.hpp"
#include "features/app_update/release_platform.hpp"
#include "features/rewards/rewards.hpp"
#include "features/shop/hosted_catalog.hpp"
#include "fuzz_support.hpp"
#include "testing/content_signing.hpp"

namespace {

namespace app_update = nuvel::app_update;
namespace records = nuvel::records;
namespace rewards = nuvel::rewards;
namespace shop = nuvel::shop;
namespace urls = boost::urls;

// One name of a folder entry: not empty, no separator, not "." or "..".
bool is_plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         std::filesystem::path(name).filename() == name;
}

void expect_release_rules(const nuvel::records::AppRelease& release) {
  NUVEL_FUZZ_EXPECT(release.schema_version == 1 && release.channel == app_update::kReleaseChannel);
  NUVEL_FUZZ_EXPECT(release.platform == app_update::kReleasePlatform.feed_platform &&
                    release.architecture == app_update::kReleasePlatform.feed_architecture);
  NUVEL_FUZZ_EXPECT(release.size > 0 && release.size <= app_update::kMaxInstallerBytes);
  NUVEL_FUZZ_EXPECT(release.sha256.size() == 64 &&
                    release.sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
  NUVEL_FUZZ_EXPECT(!release.signature_key_id.empty() &&
                    release.signature_key_id.size() <= app_update::kMaxSignatureKeyIdBytes);
  auto url = nuvel::web_url::parse_web_url(release.url);
  NUVEL_FUZZ_EXPECT(url && url->scheme() == "https" && url->encoded_host() == app_update::kDownloadHost);
  NUVEL_FUZZ_EXPECT(!url->has_userinfo() && !url->has_query() && !url->has_fragment());
  const std::string folder = app_update::release_folder() + release.version.to_string() + "/";
  NUVEL_FUZZ_EXPECT(url->encoded_path().starts_with(folder));
  const std::string version = release.version.to_string();
  NUVEL_FUZZ_EXPECT(is_plain_name(version) && is_plain_name(app_update::installer_file_name(version)));
}

void check_update_feed(std::string_view feed) {
  static const std::string key = nuvel::testing::test_public_key_text();
  const std::string signature = nuvel::testing::sign_with_test_key(feed);
  auto release = app_update::validate_release(feed, signature, key);
  if (release) {
    auto read = records::read_app_release(feed);
    NUVEL_FUZZ_EXPECT(read && *read == *release);
    expect_release_rules(*release);
    NUVEL_FUZZ_EXPECT(app_update::release_summary(*release).size_bytes == release->size);
  } else {
    NUVEL_FUZZ_EXPECT(!release.error().message.empty());
  }
  if (!feed.empty()) {
    std::string changed(feed);
    changed[0] = static_cast<char>(changed[0] ^ 0x20);
    auto refused = app_update::validate_release(changed, signature, key);
    NUVEL_FUZZ_EXPECT(!refused &&
                      refused.error().message.starts_with("application update signature is invalid: "));
  }
}

// Longer addresses and lengths say nothing the rules' own caps do not.
constexpr std::size_t kMaxValueBytes = 1024;

void expect_shop_address(std::string_view address) {
  auto url = nuvel::web_url::parse_web_url(address);
  NUVEL_FUZZ_EXPECT(url);
  NUVEL_FUZZ_EXPECT(shop::check_catalog_url(*url, "asset"));
  NUVEL_FUZZ_EXPECT(address.starts_with(shop::shop_base_address()));
}

void expect_catalog_rules(const shop::ShopCatalog& catalog) {
  NUVEL_FUZZ_EXPECT(catalog.items.size() <= shop::kMaxItems && catalog.bundles.size() <= shop::kMaxBundles);
  NUVEL_FUZZ_EXPECT(catalog.catalog_sequence >= 1 && !catalog.catalog_version.empty());
  std::set<std::int64_t> items;
  std::set<std::int64_t> backend_items;
  for (const nuvel::records::ShopItemView& item : catalog.items) {
    NUVEL_FUZZ_EXPECT(item.id != 0 && items.insert(item.id).second);
    if (item.purchase_kind == "backend") backend_items.insert(item.id);
    NUVEL_FUZZ_EXPECT(std::isfinite(item.price) && item.price >= 0 && item.amount >= 1);
    if (item.image_url) expect_shop_address(*item.image_url);
    if (item.video_url) expect_shop_address(*item.video_url);
    (void)nuvel::json::to_compact(item.to_json_value());
  }
  NUVEL_FUZZ_EXPECT(!backend_items.empty());
  std::set<std::int64_t> bundles;
  for (const nuvel::records::ShopBundleView& bundle : catalog.bundles) {
    NUVEL_FUZZ_EXPECT(bundle.id >= 1 && bundles.insert(bundle.id).second);
    NUVEL_FUZZ_EXPECT(!bundle.item_ids.empty() && std::isfinite(bundle.total_price) &&
                      bundle.total_price >= 1);
    for (const std::int64_t id : bundle.item_ids) NUVEL_FUZZ_EXPECT(backend_items.contains(id));
    expect_shop_address(bundle.image_url);
    (void)nuvel::json::to_compact(bundle.to_json_value());
  }
}

// Decimal digits after an optional "+", within 64 bits and at most the catalog cap.
bool announced_length_fits(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc() && end == value.data() + value.size() && length <= shop::kMaxCatalogBytes;
}

void check_shop_catalog(std::string_view text) {
  auto catalog = shop::read_catalog_body(text, shop::catalog_address());
  if (catalog) {
    expect_catalog_rules(*catalog);
  } else {
    NUVEL_FUZZ_EXPECT(!catalog.error().message.empty());
  }
  if (text.size() > kMaxValueBytes) return;

  static const urls::url base = *nuvel::web_url::parse_web_url(shop::shop_base_address());
  static const urls::url_view base_view = base;
  if (auto asset = shop::check_asset_url(text, &base_view, "asset")) expect_shop_address(asset->buffer());

  const std::string value(text);
  NUVEL_FUZZ_EXPECT(bool(shop::check_content_length({{"Content-Length", value}})) ==
                    announced_length_fits(value));
  NUVEL_FUZZ_EXPECT(!shop::check_content_length({{"content-length", "1"}, {"Content-Length", value}}));
}

bool is_prize_of(const records::WishState& state, const records::WishReceipt& receipt) {
  for (const records::WishReward& prize : state.rewards) {
    if (prize.id == receipt.reward_id && prize.kind == receipt.kind && prize.rarity == receipt.rarity &&
        prize.amount == receipt.amount)
      return true;
  }
  return false;
}

void expect_wheel(const records::WishState& state) {
  NUVEL_FUZZ_EXPECT(!state.rewards.empty() && state.rewards.size() <= rewards::kMaxPrizes);
  NUVEL_FUZZ_EXPECT(state.weight_total == rewards::kWeightTotal && state.available_claims <= 1);
  std::uint64_t weights = 0;
  std::set<std::string> ids;
  for (const records::WishReward& prize : state.rewards) {
    NUVEL_FUZZ_EXPECT(ids.insert(prize.id).second && prize.amount > 0 && prize.weight >= 1);
    NUVEL_FUZZ_EXPECT(prize.kind == "gems" || prize.kind == "reset" || prize.kind == "usage_refill");
    weights += prize.weight;
  }
  NUVEL_FUZZ_EXPECT(weights == rewards::kWeightTotal);
  if (state.last_spin) NUVEL_FUZZ_EXPECT(is_prize_of(state, *state.last_spin) && state.last_spin->cost == 0);
  (void)nuvel::json::to_compact(state.to_json_value());
}

void expect_days(const records::FirstWeekState& state) {
  NUVEL_FUZZ_EXPECT(state.days.size() == rewards::kFirstWeekDays);
  bool all_claimed = true;
  for (std::size_t i = 0; i < state.days.size(); ++i) {
    NUVEL_FUZZ_EXPECT(state.days[i].number == i + 1 && state.days[i].items.size() <= rewards::kMaxDayItems);
    all_claimed = all_claimed && state.days[i].status == "claimed";
  }
  const auto available = rewards::available_day_numbers(state.days);
  NUVEL_FUZZ_EXPECT(available.size() <= 1);
  NUVEL_FUZZ_EXPECT(available.empty() ? !state.available_day : state.available_day == available.front());
  NUVEL_FUZZ_EXPECT(state.complete == all_claimed);
  (void)nuvel::json::to_compact(state.to_json_value());
}

void check_rewards(std::string_view body) {
  if (auto wish = records::read_wish_state(body); wish && rewards::check_wish_state(*wish))
    expect_wheel(*wish);

  if (auto spin = records::read_wish_spin_response(body)) {
    const bool taken =
        rewards::check_wish_state(spin->state) && rewards::check_wish_result(spin->state, spin->spin);
    NUVEL_FUZZ_EXPECT(!taken || is_prize_of(spin->state, spin->spin));
    if (taken) {
      spin->state.last_spin = spin->spin;
      NUVEL_FUZZ_EXPECT(rewards::check_wish_state(spin->state));
      expect_wheel(spin->state);
    }
  }

  if (auto daily = records::read_first_week_state(body); daily && rewards::check_daily_state(*daily))
    expect_days(*daily);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  check_update_feed(text);
  check_shop_catalog(text);
  check_rewards(text);
  return 0;
}
