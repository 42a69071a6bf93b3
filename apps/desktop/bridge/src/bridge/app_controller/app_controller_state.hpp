// The controller's state behind its properties, with the book of its background work: which domains have
// an operation in flight (with its cancel signal), each domain's generation counter, and which drives run.
// GUI thread only.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "bridge/app_controller/operation_domain.hpp"
#include "bridge/app_controller/runtime_monitor.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/models/app_update_model.hpp"
#include "bridge/models/auth_model.hpp"
#include "bridge/models/character_state_model.hpp"
#include "bridge/models/characters_model.hpp"
#include "bridge/models/chat_model.hpp"
#include "bridge/models/content_model.hpp"
#include "bridge/models/diagnostics_model.hpp"
#include "bridge/models/overlay_placement_model.hpp"
#include "bridge/models/rewards_model.hpp"
#include "bridge/models/runtime_status_model.hpp"
#include "bridge/models/settings_model.hpp"
#include "bridge/models/shop_model.hpp"
#include "bridge/models/tts_status_model.hpp"
#include "runtime_protocol/character_state.hpp"

namespace nuvel::desktop::app_controller {

struct AppControllerState {
  AppControllerState();
  // Stops the background services first: the runtime monitor, the operations in flight, the voice player
  // and the runtime program.
  ~AppControllerState();
  AppControllerState(const AppControllerState&) = delete;
  AppControllerState& operator=(const AppControllerState&) = delete;

  // The values behind the properties.
  QString status{QStringLiteral("Ready")};
  bool authBusy{false};
  bool settingsBusy{false};
  bool runtimeBusy{false};
  bool chatBusy{false};
  bool diagnosticsBusy{false};
  bool shopBusy{false};
  bool rewardsBusy{false};
  models::AuthModel* auth{nullptr};
  models::SettingsModel* settings{nullptr};
  models::CharactersModel* characters{nullptr};
  models::ShopModel* shop{nullptr};
  models::RewardsModel* rewards{nullptr};
  models::ContentModel* content{nullptr};
  models::AppUpdateModel* appUpdate{nullptr};
  models::RuntimeStatusModel* runtimeStatus{nullptr};
  models::TtsStatusModel* ttsStatus{nullptr};
  models::ChatModel* chat{nullptr};
  models::DiagnosticsModel* diagnostics{nullptr};
  models::CharacterStateModel* characterState{nullptr};
  models::OverlayPlacementModel* overlayPlacement{nullptr};
  double mouthOpen{0.0};
  double mouthForm{0.0};
  QString activeCharacter;
  QString errorMessage;
  QString errorDomain;

  OperationBook operations;
  DesktopServices services{new_controller_services()};

  // The count of account sessions that have ended (SessionMark); written on the GUI thread only.
  std::shared_ptr<std::atomic<std::uint64_t>> ended_sessions{std::make_shared<std::atomic<std::uint64_t>>(0)};
  // Set while a purchase holds (PurchaseHold), from its command to the end of its job.
  std::shared_ptr<std::atomic<bool>> purchase_unresolved{std::make_shared<std::atomic<bool>>(false)};

  // The character state last applied to the character models and mouth values.
  std::optional<runtime_control::CharacterState> current_character_state;
  // The character state the last chat reply carried; forgotten when the account is signed out.
  std::optional<runtime_control::CharacterState> chat_reply_character_state;

  // Where the runtime and the character assets are looked for, resolved once.
  std::optional<std::filesystem::path> resource_folder{app_controller::resolve_resource_folder()};
  // Read by the runtime monitor at every turn of its loop.
  std::shared_ptr<std::atomic<bool>> runtime_monitor_stop{std::make_shared<std::atomic<bool>>(false)};
  // The last voice turn written to the chat history: the runtime process it came from and its revision. A
  // new process counts afresh.
  std::optional<std::uint32_t> recorded_turn_pid;
  std::uint64_t recorded_turn_revision = 0;
  // The read order of the last supervisor status shown; an older read that arrives later is dropped.
  std::uint64_t shown_status_read = 0;
  // A refresh was started for the runtime's request to check the account again; cleared by the first
  // status without that request.
  bool account_recheck_pending = false;
};

}  // namespace nuvel::desktop::app_controller
