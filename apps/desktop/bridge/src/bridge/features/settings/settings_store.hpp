// The controller's local store over the desktop's files: the overlay placement (overlay-window.json), the
// stored launcher settings (launcher-settings.json) and the local chat history of voice turns. The active
// character and the character names come through CharacterSources, the one place where the built-in
// characters and the name directory are joined to the store.
//
// Threading: any thread (the placement calls on the GUI thread, the rest on worker threads and the runtime
// monitor); nothing is kept here, the files and the settings cache take care of themselves.
#pragma once

#include <functional>
#include <string>

#include "bridge/app_controller/services.hpp"

namespace nuvel::desktop::settings {

struct CharacterSources {
  // The manifest entry of the active character; never fails.
  std::function<records::CharacterEntry()> active_character;
  // The character's display name from the name directory, or the fallback.
  std::function<std::string(const std::string& character_id, const std::string& fallback)> display_name;
};

// Until the built-in characters and the name directory are in the tree: no active character (an entry
// without an id), and every name its fallback.
CharacterSources characters_not_yet_known();

class SettingsLocalStore final : public app_controller::LocalStore {
 public:
  explicit SettingsLocalStore(CharacterSources characters = characters_not_yet_known())
      : characters_(std::move(characters)) {}

  Result<void> validate_overlay_placement(const records::OverlayPlacement& placement) override;
  Result<void> save_overlay_placement(const records::OverlayPlacement& placement) override;
  records::CharacterEntry active_character() override;
  Result<records::LauncherSettingsSnapshot> load_settings() override;
  std::string display_name(const std::string& character_id, const std::string& fallback) override;
  Result<tasks::ChatHistory> cache_voice_turn(const std::string& character_id,
                                              const std::string& backend_base_url,
                                              const std::string& account_key,
                                              const runtime_control::RuntimeCompletedTurn& turn) override;

 private:
  CharacterSources characters_;
};

}  // namespace nuvel::desktop::settings
