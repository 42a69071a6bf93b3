// The result record of a controller command's job: everything the user interface should show about its
// outcome, built on a worker thread and moved whole to the GUI thread, where the snapshot application
// writes it into the models. Every part but the status text and the shutdown-ready flag is optional; an
// absent part leaves what it feeds unchanged. The JSON parts hold the values the converters of
// desktop_json.hpp made (camelCase keys, absent optional fields as null).
//
// Threading: a plain value, owned by whoever holds it; built on one thread, consumed on another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_records/account_records.hpp"
#include "desktop_records/chat_records.hpp"
#include "desktop_records/model_forms.hpp"
#include "desktop_records/reward_records.hpp"
#include "desktop_records/runtime_status.hpp"
#include "desktop_records/shop_purchase.hpp"
#include "features/conversation/tts_status.hpp"
#include "runtime_protocol/character_state.hpp"
#include "support/json.hpp"

namespace nuvel::desktop::tasks {

// The voice player's status for the user interface; the mouth values follow its playback meter.
using TtsState = nuvel::conversation::TtsState;
using TtsStatus = nuvel::conversation::TtsStatus;

// One character's conversation, shown to QML as the map {"user", "companion"}.
struct ChatHistory {
  std::vector<records::PcLiveHistoryEntry> user;
  std::vector<records::PcLiveHistoryEntry> companion;
};

struct AudioEndpoints {
  std::vector<records::AudioEndpoint> inputs;
  std::vector<records::AudioEndpoint> outputs;
  std::uint16_t schema_version = 0;
};

// The shop as loaded: a failure to load the catalog or the owned items is a warning, not a failure.
struct ShopView {
  std::vector<records::ShopItemView> items;
  std::vector<records::ShopBundleView> bundles;
  std::vector<records::OwnedShopItem> owned;
  std::optional<std::string> warning;
  bool available = false;
  bool signed_in = false;
};

// The diagnostics view: whether the logs folder exists, and the file an export just wrote.
struct DiagnosticsSummary {
  bool logs_available = false;
};
struct DiagnosticsExport {
  std::string path;
};

struct DesktopSnapshot {
  std::optional<records::RuntimeStatus> runtime_status;
  std::optional<DiagnosticsSummary> diagnostics;
  std::optional<DiagnosticsExport> diagnostics_export;
  std::optional<runtime_control::CharacterState> character_state;
  std::optional<std::pair<records::WishState, records::FirstWeekState>> rewards;
  std::optional<records::WishState> wish;
  std::optional<records::FirstWeekState> first_week;
  std::optional<ChatHistory> history;
  std::optional<TtsStatus> tts_status;
  std::optional<json::Value> auth;
  std::optional<json::Value> account_resources;
  // Whether the backend answered the request this snapshot comes from; nothing when it was not asked.
  std::optional<bool> backend_reachable;
  std::optional<json::Value> settings;
  std::optional<json::Value> speech_model;
  std::optional<json::Value> chat_reply;
  std::optional<json::Value> overlay_placement;
  std::string status;  // "Complete" is shown when it is empty
  std::optional<AudioEndpoints> audio_endpoints;
  std::optional<std::vector<records::CharacterEntry>> characters;
  std::optional<std::vector<records::CharacterAssets>> character_assets;
  std::optional<ShopView> shop;
  std::optional<std::string> active_character;
  std::optional<std::string> status_override;
  // A warning beside a successful result; its absence clears the shown error.
  std::optional<std::string> error;
  bool shutdown_ready = false;

  // The voice player's status alone, with the status text "Voice playing".
  static DesktopSnapshot tts_only(TtsStatus status) {
    DesktopSnapshot snapshot;
    snapshot.tts_status = std::move(status);
    snapshot.status = "Voice playing";
    return snapshot;
  }
  // A runtime operation's status with its text.
  static DesktopSnapshot runtime_only(records::RuntimeStatus status, std::string text) {
    DesktopSnapshot snapshot;
    snapshot.runtime_status = std::move(status);
    snapshot.status = std::move(text);
    return snapshot;
  }
};

}  // namespace nuvel::desktop::tasks
