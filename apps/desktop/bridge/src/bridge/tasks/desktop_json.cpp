/*
 * Turns desktop records into JSON by calling each record's own to_json_value. A converter returns
 * that result directly, passes it through prepared to prefix a failure's message, or, for a
 * vector, has list gather the elements into one array.
 */
#include "bridge/tasks/desktop_json.hpp"

#include <utility>

namespace nuvel::desktop::tasks {
namespace {

Result<json::Value> prepared(Result<json::Value> serialised) {
  // Checked before the dereference below, since a failed Result holds no value; a serialiser
  // message "bad field" becomes "Could not prepare desktop data: bad field".
  if (!serialised) return fail(kPrepareDataFailure + serialised.error().message);
  return std::move(*serialised);
}

// Keeps the order of the input, one element per record; an empty vector gives an empty array, not
// null.
template <class R>
Result<json::Value> list(const std::vector<R>& records) {
  json::Array array;
  array.reserve(records.size());
  for (const R& record : records) array.push_back(record.to_json_value());
  return json::Value(std::move(array));
}

}  // namespace

Result<json::Value> to_desktop_json(records::TokenStateResponse record) { return record.to_json_value(); }
Result<json::Value> to_desktop_json_first_week(records::FirstWeekState record) {
  return record.to_json_value();
}
Result<json::Value> to_desktop_json_wish_state(records::WishState record) { return record.to_json_value(); }
Result<json::Value> to_desktop_json_speech_model(records::SpeechModelStatus record) {
  return prepared(record.to_json_value());
}
Result<json::Value> to_desktop_json_auth(records::AuthSnapshot record) { return record.to_json_value(); }
Result<json::Value> to_desktop_json_shop_items(std::vector<records::ShopItemView> records) {
  return list(records);
}
Result<json::Value> to_desktop_json_owned_items(std::vector<records::OwnedShopItem> records) {
  return list(records);
}
Result<json::Value> to_desktop_json_overlay_placement(records::OverlayPlacement record) {
  return record.to_json_value();
}
// A serialiser failure comes back as an error with the prefixed message, so the caller must check
// the Result before using the value.
Result<json::Value> to_desktop_json_character(records::CharacterEntry record) {
  return prepared(record.to_json_value());
}
Result<json::Value> to_desktop_json_shop_bundles(std::vector<records::ShopBundleView> records) {
  return list(records);
}
Result<json::Value> to_desktop_json_settings(records::LauncherSettingsSnapshot record) {
  return record.to_json_value();
}
Result<json::Value> to_desktop_json_chat_reply(records::BackendPcLiveTurnResponse record) {
  return record.to_json_value();
}

}  // namespace nuvel::desktop::tasks
