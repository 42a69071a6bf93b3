// The demo backend as the desktop program meets it: every exchange goes through the program's own clients
// and checks (sign-in, account creation and the e-mail code, the signed catalog and update feed, the typed
// chat with its spoken reply and history, rewards), so that what the demo speaks is what the program reads.
#include "demo_backend/demo_backend.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "demo_backend/demo_accounts.hpp"
#include "demo_backend/demo_speech.hpp"
#include "features/app_update/app_update.hpp"
#include "features/characters/character_names.hpp"
#include "features/content/catalog_fetch.hpp"
#include "features/content/content_store.hpp"
#include "features/conversation/chat_client.hpp"
#include "features/conversation/voice_cache.hpp"
#include "features/conversation/voice_decoder.hpp"
#include "features/identity/account_checks.hpp"
#include "features/identity/email_verification.hpp"
#include "features/identity/sign_in.hpp"
#include "features/rewards/rewards.hpp"
#include "features/shop/shop_assets.hpp"
#include "features/shop/shop_purchases.hpp"
#include "png_image.hpp"
#include "support/file_read.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::AuthState;
using runtime::test_support::run_coroutine;

class DemoBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(testing::TempDir::create("nuvel-demo").value());
    env_.set("APPDATA", (*dir_ / "roaming").string())
        .set("LOCALAPPDATA", (*dir_ / "local").string())
        .set("XDG_CONFIG_HOME", (*dir_ / "config").string())
        .set("NUVEL_CONTENT_ROOT", (*dir_ / "content").string())
        .set("NUVEL_APP_UPDATE_ROOT", (*dir_ / "updates").string())
        .unset("NUVEL_CONTENT_CATALOG_URL")
        .unset("NUVEL_APP_UPDATE_FEED_URL");
    start();
  }

  // Starts the demo, again on the same port when it ran before, as a stored session names its address.
  void start() {
    const std::uint16_t port = backend_ ? port_ : 0;
    backend_.reset();
    DemoOptions options;
    options.state_folder = *dir_ / "state";
    options.port = port;
    options.announce = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      announced_.push_back(line);
      changed_.notify_all();
    };
    options.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    auto started = DemoBackend::start(std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    backend_ = std::move(*started);
    const std::string url = backend_->base_url();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    for (const auto& [name, value] : backend_->client_environment()) env_.set(name, value);
  }

  // The six digits of the latest code announced for `email`, once one is.
  std::string announced_code(const std::string& email) {
    const std::regex code_line("verification code for " + email + ": ([0-9]{6})");
    std::unique_lock lock(mutex_);
    std::string code;
    changed_.wait_for(lock, 30s, [&] {
      for (auto it = announced_.rbegin(); it != announced_.rend(); ++it) {
        std::smatch match;
        if (std::regex_search(*it, match, code_line)) {
          code = match[1];
          return true;
        }
      }
      return false;
    });
    return code;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto out = run_coroutine(std::move(work), 60s);
    if (!out) throw std::runtime_error("the coroutine did not finish");
    return std::move(*out);
  }

  testing::ScopedEnv env_;
  std::optional<testing::TempDir> dir_;
  std::unique_ptr<DemoBackend> backend_;
  std::uint16_t port_ = 0;
  // The demo's clock, in seconds since the epoch: 2026-03-01T12:00:00Z unless a case moves it.
  std::atomic<std::int64_t> now_ = 1'772'366'400;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> announced_;
};

TEST_F(DemoBackendTest, TheDemoAccountSignsInWithThePasswordOfThisSetUpOnly) {
  const std::string password = backend_->demo_password();
  EXPECT_TRUE(password.starts_with("demo-")) << password;
  auto wrong = run(identity::sign_in(std::string(kDemoEmail), "not the password"));
  EXPECT_FALSE(wrong) << "a wrong password signs nobody in";

  auto signed_in = run(identity::sign_in(std::string(kDemoEmail), password));
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->state, AuthState::signed_in);

  // The password stays the set-up's own across restarts, kept owner-only, and no key or password is in
  // the tree: both are made in the state folder on the first start.
  start();
  EXPECT_EQ(backend_->demo_password(), password);
  EXPECT_EQ(fs::status(*dir_ / "state" / "demo-password.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(*dir_ / "state" / "signing-key.seed"), 32u);
  // The stored session outlives the restart.
  auto resources = run(identity::validate_stored_session());
  EXPECT_EQ(resources.state, AuthState::signed_in);
  // Passwords are kept hashed.
  const std::string accounts = util::read_file_capped(*dir_ / "state" / "accounts.json", 1 << 20).value();
  EXPECT_EQ(accounts.find(password), std::string::npos);
}

// A second demo with the same state folder would replace the certificate the first one's download host
// serves with: it does not start, and the first one's certificate file is left as it was.
TEST_F(DemoBackendTest, ASecondDemoOnTheSameStateFolderDoesNotStartAndLeavesTheFirstAlone) {
  const fs::path certificate = *dir_ / "state" / "download-host.pem";
  const std::string before = util::read_file_capped(certificate, 1 << 20).value();
  DemoOptions options;
  options.state_folder = *dir_ / "state";
  auto second = DemoBackend::start(std::move(options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another demo backend runs with the state folder " +
                                        (*dir_ / "state").string() +
                                        "; stop it, or give this one another folder (NUVEL_DEMO_STATE_DIR)");
  EXPECT_EQ(util::read_file_capped(certificate, 1 << 20).value(), before);
  start();  // the same folder again once the first has stopped
}

TEST_F(DemoBackendTest, ANewAccountIsVerifiedWithTheCodeTheDemoAnnounces) {
  auto created = run(identity::create_account("nia@example.com", "a long password", "Nia", "2000-02-29"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->state, AuthState::verification_required);

  auto started = run(identity::request_email_verification(""));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->verification);
  const std::string code = announced_code("nia@example.com");
  ASSERT_EQ(code.size(), 6u);

  const std::string wrong_code = code == "123456" ? "654321" : "123456";
  auto wrong = run(identity::confirm_email_verification(started->verification->challenge_id, wrong_code));
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_EQ(wrong->state, AuthState::verification_required);
  EXPECT_EQ(wrong->error, "That code is wrong.");

  auto verified = run(identity::confirm_email_verification(started->verification->challenge_id, code));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->state, AuthState::signed_in);

  // The address is taken now.
  auto again = run(identity::create_account("NIA@example.com", "another password", "Nia", "2000-02-29"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already exists"), std::string::npos) << again.error().message;
}

TEST_F(DemoBackendTest, TheCatalogAndTheUpdateFeedPassTheProgramsSignatureChecks) {
  const content::ContentStore store = content::open_store_at(*dir_ / "content");
  auto catalog = run(content::fetch_verified_catalog(store));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->ready) << "no package of its own: nothing to download";

  auto update = run(app_update::check_for_update(app_update::updates_root()));
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_FALSE(update->update_available) << "the feed says this version is current";

  // A restarted demo serves a newer catalog, which the replay check accepts.
  start();
  auto later = run(content::fetch_verified_catalog(content::open_store_at(*dir_ / "content")));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_GE(later->catalog_sequence, catalog->catalog_sequence);
}

TEST_F(DemoBackendTest, ATypedTurnIsAnsweredSpokenAndKeptInTheHistory) {
  ASSERT_TRUE(run(identity::sign_in(std::string(kDemoEmail), backend_->demo_password())));
  auto turn = run(conversation::send_turn("Hello!", "kessa", "en", true));
  ASSERT_TRUE(turn) << turn.error().message;
  EXPECT_NE(turn->answer.find("Hello!"), std::string::npos) << turn->answer;
  EXPECT_EQ(turn->single_emotion, "joy");
  ASSERT_TRUE(turn->tts_url) << "a spoken reply was asked for";

  // The reply is an audio file the program's own decoder plays.
  auto audio = run(conversation::download_voice_audio(*turn->tts_url, *dir_ / "local" / "Nuvel" / "cache"));
  ASSERT_TRUE(audio) << audio.error().message;
  auto decoder = conversation::VoiceDecoder::open(audio->path);
  ASSERT_TRUE(decoder) << decoder.error().message;
  std::array<std::int16_t, 4096> samples{};
  std::size_t total = 0;
  int loudest = 0;
  for (std::size_t got; (got = (*decoder)->read(samples)) > 0;) {
    total += got;
    for (std::size_t i = 0; i < got; ++i) loudest = std::max(loudest, std::abs(static_cast<int>(samples[i])));
  }
  EXPECT_GT(total, (*decoder)->sample_rate() / 2) << "at least half a second of speech";
  EXPECT_GT(loudest, 1000) << "and not silence";

  auto history = run(conversation::fetch_history("kessa", std::nullopt));
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->user.size(), 1u);
  EXPECT_EQ(history->user[0].text, "Hello!");
  ASSERT_EQ(history->companion.size(), 1u);
  EXPECT_EQ(history->companion[0].text, turn->answer);

  // Without a session nothing is answered.
  ASSERT_TRUE(run(conversation::delete_remote_history("kessa")));
  auto emptied = run(conversation::fetch_history("kessa", std::nullopt));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->user.empty());
}

// A day is a UTC calendar day: the next first-week gift and the next free wish come when it turns, not
// at once after a claim, and every state on the way passes the program's checks.
TEST_F(DemoBackendTest, GiftsAndWishesComeOncePerUtcDay) {
  ASSERT_TRUE(run(identity::sign_in(std::string(kDemoEmail), backend_->demo_password())));
  constexpr std::int64_t kLateOnMarch1 = 1'772'409'590;  // 2026-03-01T23:59:50Z
  struct Step {
    const char* what;
    std::int64_t at;
    enum { claim, wish } action;
    std::uint8_t day;
    bool granted;
    const char* next_at;  // the state's next claim (or next free wish) afterwards, "" for none
  };
  const Step steps[] = {
      {"day 1 is claimed", kLateOnMarch1, Step::claim, 1, true, "2026-03-02T00:00:00Z"},
      {"day 2 ten seconds later, the same day, is refused", kLateOnMarch1 + 9, Step::claim, 2, false,
       "2026-03-02T00:00:00Z"},
      {"today's wish is taken", kLateOnMarch1, Step::wish, 0, true, "2026-03-02T00:00:00Z"},
      {"a second wish the same day is refused", kLateOnMarch1 + 9, Step::wish, 0, false,
       "2026-03-02T00:00:00Z"},
      {"day 2 once the day turns", kLateOnMarch1 + 10, Step::claim, 2, true, "2026-03-03T00:00:00Z"},
      {"and a new wish", kLateOnMarch1 + 10, Step::wish, 0, true, "2026-03-03T00:00:00Z"},
      {"day 3 two days later: a missed day takes nothing away", kLateOnMarch1 + 10 + 2 * 86'400, Step::claim,
       3, true, "2026-03-05T00:00:00Z"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now_ = step.at;
    auto before = run(rewards::refresh_rewards());
    ASSERT_TRUE(before) << before.error().message;
    if (step.action == Step::claim) {
      EXPECT_EQ(before->second.available_day,
                step.granted ? std::optional<std::uint8_t>(step.day) : std::nullopt);
      auto claimed = run(rewards::claim_daily_reward(step.day));
      ASSERT_EQ(static_cast<bool>(claimed), step.granted) << (claimed ? "" : claimed.error().message);
    } else {
      EXPECT_EQ(before->first.available_claims, step.granted ? 1 : 0);
      auto spun = run(rewards::spin_wish());
      ASSERT_EQ(static_cast<bool>(spun), step.granted) << (spun ? "" : spun.error().message);
    }
    auto after = run(rewards::refresh_rewards());
    ASSERT_TRUE(after) << after.error().message;
    if (step.action == Step::claim) {
      EXPECT_FALSE(after->second.available_day) << "one gift a day";
      EXPECT_EQ(after->second.next_claim_at.value_or(""), step.next_at);
    } else {
      EXPECT_EQ(after->first.available_claims, 0) << "one free wish a day";
      EXPECT_EQ(after->first.next_free_at, step.next_at);
    }
  }
  auto last = run(rewards::refresh_rewards());
  ASSERT_TRUE(last);
  EXPECT_EQ(std::count_if(last->second.days.begin(), last->second.days.end(),
                          [](const records::FirstWeekDay& day) { return day.status == "claimed"; }),
            3);
}

// The chat and the rewards are the backend's to keep: a restart of the demo loses neither, so the program,
// which replaces its cache with the backend's history, keeps the conversation.
TEST_F(DemoBackendTest, ARestartKeepsTheChatAndTheRewards) {
  ASSERT_TRUE(run(identity::sign_in(std::string(kDemoEmail), backend_->demo_password())));
  auto turn = run(conversation::send_turn("Hello!", "kessa", "en", false));
  ASSERT_TRUE(turn) << turn.error().message;
  ASSERT_TRUE(run(rewards::claim_daily_reward(1)));
  auto spun = run(rewards::spin_wish());
  ASSERT_TRUE(spun) << spun.error().message;
  const std::uint64_t gems = spun->gems;

  start();
  auto history = run(conversation::fetch_history("kessa", std::nullopt));
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->user.size(), 1u);
  EXPECT_EQ(history->user[0].text, "Hello!");
  ASSERT_EQ(history->companion.size(), 1u);
  EXPECT_EQ(history->companion[0].text, turn->answer);
  auto rewards = run(rewards::refresh_rewards());
  ASSERT_TRUE(rewards) << rewards.error().message;
  EXPECT_EQ(rewards->first.available_claims, 0) << "the wish taken before the restart stays taken";
  ASSERT_TRUE(rewards->first.last_spin);
  EXPECT_EQ(rewards->first.last_spin->id, spun->last_spin->id);
  EXPECT_FALSE(rewards->second.available_day) << "today's gift stays claimed";
  EXPECT_EQ(rewards->second.days[0].status, "claimed");
  EXPECT_EQ(rewards->first.gems, gems);
  // Owner-only, as every state file of the demo.
  EXPECT_EQ(fs::status(*dir_ / "state" / "conversations.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DemoBackendTest, TheCharacterNameDirectoryNamesOurCharacters) {
  auto fetched = run(characters::fetch_directory());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(characters::display_name("corvel", "?"), "Corvel");
  EXPECT_EQ(characters::display_name("kessa", "?"), "Kessa");
}

// The shop page groups items by the catalog's own categories ("BG" backgrounds, "Gem" gem packs, any other
// an accessory) and the home page uses only a "BG" item as a background: the demo's items are where the
// page looks for them.
TEST_F(DemoBackendTest, TheShopsItemsSitInTheCategoriesThePageReadsAndABackgroundIsBought) {
  ASSERT_TRUE(run(identity::sign_in(std::string(kDemoEmail), backend_->demo_password())));
  auto shop = run(shop::refresh_shop());
  ASSERT_TRUE(shop) << shop.error().message;
  EXPECT_TRUE(shop->available) << shop->warning.value_or("");
  EXPECT_TRUE(shop->owned.empty());
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& item : shop->items)
    groups[item.category == "BG"    ? "Backgrounds"
           : item.category == "Gem" ? "Gems"
                                    : "Accessories"]
        .push_back(item.name);
  const std::map<std::string, std::vector<std::string>> expected = {
      {"Accessories", {"Red beret"}},
      {"Backgrounds", {"Starry night", "Morning meadow"}},
      {"Gems", {"Handful of gems"}}};
  EXPECT_EQ(groups, expected);

  const auto anyone = [](std::string_view) { return std::optional<std::string>(); };
  auto bought = run(shop::buy_item(1, "kessa", anyone));
  ASSERT_TRUE(bought) << bought.error().message;
  EXPECT_EQ(bought->balance, static_cast<std::int64_t>(kStartingGems) - 300);
  auto twice = run(shop::buy_item(1, "kessa", anyone));
  EXPECT_FALSE(twice) << "an item is bought once";
  auto gem_pack = run(shop::buy_item(-1, "", anyone));
  EXPECT_FALSE(gem_pack) << "the gem pack is the mobile store's";
  auto owned = run(shop::refresh_shop());
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->owned.size(), 1u);
  EXPECT_EQ(owned->owned[0].shop_item_id, 1);
}

// Each item has a real picture, drawn by code the same way at every start: a background fills the
// launcher stage's shape with no hole, an accessory and the gem pack stand on a transparent ground.
TEST_F(DemoBackendTest, EveryShopItemHasARealPictureTheSameAtEveryStart) {
  ASSERT_TRUE(run(identity::sign_in(std::string(kDemoEmail), backend_->demo_password())));
  const auto pictures = [this] {
    auto shop = run(shop::refresh_shop());
    EXPECT_TRUE(shop && !shop->items.empty());
    std::map<std::string, std::string> bytes;  // by item name
    for (const auto& item : shop ? shop->items : std::vector<records::ShopItemView>{}) {
      EXPECT_TRUE(item.image_url) << item.name;
      if (!item.image_url) continue;
      auto asset = run(shop::fetch_shop_asset(*item.image_url, shop::ShopAssetKind::image));
      EXPECT_TRUE(asset) << *item.image_url << ": " << (asset ? "" : asset.error().message);
      if (asset) bytes[item.name] = asset->bytes;
    }
    return bytes;
  };
  const auto first = pictures();
  ASSERT_EQ(first.size(), 4u);
  for (const auto& [name, png] : first) {
    SCOPED_TRACE(name);
    const fs::path file = *dir_ / "picture.png";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << png;
    auto picture = cubism::fixture::read_png_premultiplied(file);
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_GE(std::min(picture->width, picture->height), 200u);
    std::size_t opaque = 0;
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < picture->pixels.size(); i += 4) {
      opaque += picture->pixels[i + 3] == 255 ? 1 : 0;
      colours.insert(std::uint32_t{picture->pixels[i]} << 16 | std::uint32_t{picture->pixels[i + 1]} << 8 |
                     picture->pixels[i + 2]);
    }
    const std::size_t pixels = picture->pixels.size() / 4;
    EXPECT_GT(colours.size(), 50u) << "a picture, not a flat fill";
    if (name == "Starry night" || name == "Morning meadow") {
      EXPECT_EQ(opaque, pixels) << "a background has no hole";
      EXPECT_NEAR(double(picture->width) / picture->height, 1280.0 / 820.0, 0.01);
    } else {
      EXPECT_GT(opaque, pixels / 10) << "something is drawn";
      EXPECT_LT(opaque, pixels * 9 / 10) << "on a transparent ground";
    }
  }
  start();
  EXPECT_EQ(pictures(), first);
}

TEST(DemoSpeech, SpeechIsMadeAt24KilohertzAndAsOggVorbis) {
  auto pcm = synthesize("Hello there.", SpeechFormat::pcm_24k);
  ASSERT_TRUE(pcm) << pcm.error().message;
  EXPECT_EQ(pcm->size() % 2, 0u);
  EXPECT_GT(pcm->size(), kVoiceSampleRate * 2 / 2) << "over half a second of samples";
  auto ogg = synthesize("Hello there.", SpeechFormat::ogg_vorbis);
  ASSERT_TRUE(ogg) << ogg.error().message;
  EXPECT_TRUE(ogg->starts_with("OggS"));
}

}  // namespace
}  // namespace nuvel::demo
