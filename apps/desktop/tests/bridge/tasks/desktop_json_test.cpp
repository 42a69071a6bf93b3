// The JSON forms the models receive, pinned as golden text: every field under its camelCase key, absent
// optional fields as null, the verification objects with the backend's snake_case keys, empty lists as
// empty arrays.
#include "bridge/tasks/desktop_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nuvel::desktop::tasks {
namespace {

// Fills records by hand, passes them through their converters and compares the compact JSON with
// literal text. Because text is compared, the order of the keys (alphabetical in the expected
// strings) and the spelling of numbers, such as 1.0 against 1, are fixed too. golden() unwraps a
// converter's result: a failed conversion is reported with its message and yields an empty string,
// which equals none of the expected texts, so the case fails without reading a missing value.
std::string golden(Result<json::Value> converted) {
  EXPECT_TRUE(converted) << converted.error().message;
  return converted ? json::to_compact(*converted) : std::string();
}

// Records are mostly left at their defaults and given a few telling values, so a row shows both
// how a set field is written and what an untouched one becomes.
TEST(DesktopJson, TheGoldenFormOfEachConverter) {
  records::AuthSnapshot auth;
  auth.state = records::AuthState::verification_required;
  auth.backend_base_url = "http://127.0.0.1:8000";
  auth.email = "a@example.com";
  // Filled by position: 600 comes out as expires_in and 30 as resend_after.
  auth.verification = records::EmailVerificationChallenge{"c1", "a@example.com", 600, 30};
  // Left wholly at its defaults. The expected text shows the difference between an absent
  // optional, written as null, and a plain string such as the base URL, written as "".
  records::AuthSnapshot signed_out;

  records::FirstWeekState week;
  // One day with one item: the 1 becomes number, and the pair "gems" and 50 becomes kind and
  // amount.
  week.days.push_back(records::FirstWeekDay{1, {records::RewardItem{"gems", 50}}, "claimed"});
  week.gems = 50;

  records::WishState wish;
  // Inventory names are data and not field names, so "ticket" passes through as a key unchanged.
  wish.inventory["ticket"] = 2;

  records::SpeechModelStatus speech;
  // Only the message is set. The state is the record's default and is written as the word
  // notInstalled.
  speech.message = "Not installed";

  records::OverlayPlacement placement;
  placement.schema_version = 1;
  // Negative positions must keep their sign in the output. The two scale factors are not set here
  // and appear as 1.0.
  placement.x = -20;
  placement.y = -5;
  placement.width = 400;
  placement.height = 600;
  placement.screen_name = "HDMI-1";

  records::CharacterEntry amy;
  amy.id = "amy";
  amy.name = "Amy";
  amy.tags = {"calm"};
  amy.status = "active";
  amy.version = "3";
  amy.source = "builtin";

  records::ShopItemView item;
  item.id = 7;
  item.name = "Hat";
  item.price = 1.5;
  records::ShopBundleView bundle;
  bundle.id = 9;
  // The order of the identifiers is kept: 7 and 8 come out as [7,8].
  bundle.item_ids = {7, 8};
  records::OwnedShopItem owned;
  owned.shop_item_id = 7;
  owned.amount = 1;

  records::LauncherSettingsSnapshot settings;
  settings.schema_version = 1;
  settings.settings.language = "en";
  // The enumerator is written as the text split_chat_left, while the character id "amy" serves as
  // the key.
  settings.settings.layout_by_character["amy"] = records::ScreenLayout::split_chat_left;
  settings.settings_path = "/s/launcher-settings.json";

  records::BackendPcLiveTurnResponse reply;
  reply.answer = "Hi";
  reply.single_emotion = "joy";

  // The conversion is stored as a function and run in the loop, so that a failure inside it is
  // reported under the name of its row.
  struct Case {
    const char* name;
    std::function<Result<json::Value>()> convert;
    const char* expected;
  };
  // The lambdas hold references to the records above, so these must stay alive and unchanged until
  // the loop has run.
  const Case cases[] = {
      {"account resources without counts", [] { return to_desktop_json(records::TokenStateResponse{}); },
       R"({"numGems":null,"userEnergy":null})"},
      {"auth with a challenge", [&] { return to_desktop_json_auth(auth); },
       R"({"accountLabel":null,"backendBaseUrl":"http://127.0.0.1:8000","email":"a@example.com","error":null,"hasStoredToken":false,"state":"verification_required","verification":{"challenge_id":"c1","email":"a@example.com","expires_in":600,"resend_after":30},"verificationError":null})"},
      {"signed out", [&] { return to_desktop_json_auth(signed_out); },
       R"({"accountLabel":null,"backendBaseUrl":"","email":null,"error":null,"hasStoredToken":false,"state":"signed_out","verification":null,"verificationError":null})"},
      {"first week", [&] { return to_desktop_json_first_week(week); },
       R"({"availableDay":null,"complete":false,"days":[{"items":[{"amount":50,"kind":"gems"}],"number":1,"status":"claimed"}],"gems":50,"nextClaimAt":null})"},
      {"wish without a last spin", [&] { return to_desktop_json_wish_state(wish); },
       R"({"availableClaims":0,"gems":0,"inventory":{"ticket":2},"lastSpin":null,"maxBankedClaims":0,"nextFreeAt":"","rewardVersion":0,"rewards":[],"usage":{"canRestore":false,"exhausted":false,"periodEndsAt":"","usagePercent":0},"weightTotal":0})"},
      {"speech model not installed", [&] { return to_desktop_json_speech_model(speech); },
       R"({"installedSizeBytes":null,"message":"Not installed","modelId":null,"modelName":null,"revision":null,"state":"notInstalled","verified":false})"},
      {"overlay placement", [&] { return to_desktop_json_overlay_placement(placement); },
       R"({"characterScale":1.0,"devicePixelRatio":1.0,"height":600,"schemaVersion":1,"screenName":"HDMI-1","width":400,"x":-20,"y":-5})"},
      {"character", [&] { return to_desktop_json_character(amy); },
       R"({"description":"","id":"amy","modelPath":null,"name":"Amy","sizeBytes":null,"source":"builtin","status":"active","subtitle":"","tags":["calm"],"version":"3"})"},
      {"shop items", [&] { return to_desktop_json_shop_items({item}); },
       R"([{"amount":0,"category":"","character":null,"description":"","id":7,"imageUrl":null,"isCharacterRelated":false,"name":"Hat","parameters":[],"price":1.5,"purchaseKind":"","serverAvailable":false,"shopVisible":false,"sourceType":"","videoUrl":null}])"},
      {"shop bundles", [&] { return to_desktop_json_shop_bundles({bundle}); },
       R"([{"character":"","description":"","id":9,"imageUrl":"","itemIds":[7,8],"name":"","serverAvailable":false,"totalPrice":0.0}])"},
      {"owned items", [&] { return to_desktop_json_owned_items({owned}); },
       R"([{"amount":1,"character":null,"shopItemId":7}])"},
      {"no owned items", [] { return to_desktop_json_owned_items({}); }, "[]"},
      {"settings", [&] { return to_desktop_json_settings(settings); },
       R"({"issues":[],"schemaVersion":1,"settings":{"appearance":"dark","language":"en","layoutByCharacter":{"amy":"split_chat_left"},"micDevice":"","micMode":"push_to_talk","onboardingLayoutComplete":false,"openMicConsentAccepted":false,"openWithSelectedLayout":true,"physicsQuality":"balanced","rememberLayoutPerCharacter":true,"screenLayout":"companion_focus","showCharacterControls":true,"skipAllPermissions":false,"speakerDevice":"","splitRatio":0.52,"startOverlayOnOpen":false,"visionMode":"off"},"settingsPath":"/s/launcher-settings.json"})"},
      {"chat reply", [&] { return to_desktop_json_chat_reply(reply); },
       R"({"answer":"Hi","currentEnergy":null,"currentXp":null,"nsfwLocked":null,"singleEmotion":"joy","ttsUrl":null})"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures, since one loop covers the whole table and the line number
    // alone would not tell the rows apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(golden(c.convert()), c.expected);
  }
}

}  // namespace
}  // namespace nuvel::desktop::tasks
