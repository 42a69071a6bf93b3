// The records that reach the models, turned into the JSON values a DesktopSnapshot carries: one converter
// per record type, each writing every field under its fixed camelCase key (absent optional fields as null;
// the two e-mail verification objects keep the backend's snake_case keys) and failing only when the
// record's serialiser does, with "Could not prepare desktop data: " followed by its message.
//
// Threading: stateless; any thread. Each converter takes its record over.
#pragma once

#include <vector>

#include "desktop_records/account_records.hpp"
#include "desktop_records/chat_records.hpp"
#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "desktop_records/model_forms.hpp"
#include "desktop_records/reward_records.hpp"
#include "desktop_records/shop_purchase.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::tasks {

inline constexpr const char* kPrepareDataFailure = "Could not prepare desktop data: ";

// The account resources {numGems, userEnergy}.
Result<json::Value> to_desktop_json(records::TokenStateResponse record);
Result<json::Value> to_desktop_json_first_week(records::FirstWeekState record);
Result<json::Value> to_desktop_json_wish_state(records::WishState record);
Result<json::Value> to_desktop_json_speech_model(records::SpeechModelStatus record);
Result<json::Value> to_desktop_json_auth(records::AuthSnapshot record);
Result<json::Value> to_desktop_json_shop_items(std::vector<records::ShopItemView> records);
Result<json::Value> to_desktop_json_owned_items(std::vector<records::OwnedShopItem> records);
Result<json::Value> to_desktop_json_overlay_placement(records::OverlayPlacement record);
Result<json::Value> to_desktop_json_character(records::CharacterEntry record);
Result<json::Value> to_desktop_json_shop_bundles(std::vector<records::ShopBundleView> records);
Result<json::Value> to_desktop_json_settings(records::LauncherSettingsSnapshot record);
Result<json::Value> to_desktop_json_chat_reply(records::BackendPcLiveTurnResponse record);

}  // namespace nuvel::desktop::tasks
