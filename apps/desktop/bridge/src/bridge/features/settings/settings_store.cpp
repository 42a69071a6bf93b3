/*
 * Joins three sources behind one store: saved desktop files, conversation recording, and two
 * injected character callbacks. Placement and settings calls pass their results straight through,
 * while a recorded voice turn is repackaged from the recorder's lists into a ChatHistory.
 */
#include "bridge/features/settings/settings_store.hpp"

#include <utility>

#include "features/conversation/conversation_recording.hpp"
#include "features/settings/launcher_settings.hpp"
#include "features/settings/overlay_placement.hpp"

namespace nuvel::desktop::settings {

// Both callbacks are filled in because calling an empty std::function throws
// std::bad_function_call; display_name("x", "Mia") yields "Mia" here.
CharacterSources characters_not_yet_known() {
  return CharacterSources{[] { return records::CharacterEntry{}; },
                          [](const std::string&, const std::string& fallback) { return fallback; }};
}

Result<void> SettingsLocalStore::validate_overlay_placement(const records::OverlayPlacement& placement) {
  return nuvel::settings::validate(placement);
}

Result<void> SettingsLocalStore::save_overlay_placement(const records::OverlayPlacement& placement) {
  return nuvel::settings::save_overlay_placement(placement);
}

// Asks the callback anew on each call, so a change of character needs no notice to this store.
records::CharacterEntry SettingsLocalStore::active_character() { return characters_.active_character(); }

Result<records::LauncherSettingsSnapshot> SettingsLocalStore::load_settings() {
  return nuvel::settings::load_settings();
}

std::string SettingsLocalStore::display_name(const std::string& character_id, const std::string& fallback) {
  return characters_.display_name(character_id, fallback);
}

Result<tasks::ChatHistory> SettingsLocalStore::cache_voice_turn(
    const std::string& character_id, const std::string& backend_base_url, const std::string& account_key,
    const runtime_control::RuntimeCompletedTurn& turn) {
  auto lists = nuvel::conversation::cache_voice_turn(character_id, backend_base_url, account_key, turn);
  // Must come before the lists are dereferenced, since a failed result holds none.
  if (!lists) return lists.error();
  // Filled by position: the user's list first, then the companion's.
  return tasks::ChatHistory{std::move(lists->user), std::move(lists->companion)};
}

}  // namespace nuvel::desktop::settings
