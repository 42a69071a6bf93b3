// The controller's state behind its properties, with the bookkeeping of its operations: which domains have
// an operation in flight (with its cancel signal) and each domain's generation counter. GUI thread only.
#pragma once

#include <QString>

#include "bridge/app_controller/models.hpp"
#include "bridge/app_controller/operation_domain.hpp"

namespace nuvel::desktop {

struct AppControllerState {
  // The values behind the properties.
  QString status{QStringLiteral("Ready")};
  bool authBusy{false};
  bool settingsBusy{false};
  bool runtimeBusy{false};
  bool chatBusy{false};
  bool diagnosticsBusy{false};
  bool shopBusy{false};
  bool rewardsBusy{false};
  AuthModel* auth{nullptr};
  SettingsModel* settings{nullptr};
  CharactersModel* characters{nullptr};
  ShopModel* shop{nullptr};
  RewardsModel* rewards{nullptr};
  ContentModel* content{nullptr};
  AppUpdateModel* appUpdate{nullptr};
  RuntimeStatusModel* runtimeStatus{nullptr};
  TtsStatusModel* ttsStatus{nullptr};
  ChatModel* chat{nullptr};
  DiagnosticsModel* diagnostics{nullptr};
  CharacterStateModel* characterState{nullptr};
  OverlayPlacementModel* overlayPlacement{nullptr};
  double mouthOpen{0.0};
  double mouthForm{0.0};
  QString activeCharacter;
  QString errorMessage;
  QString errorDomain;

  OperationBook operations;
};

}  // namespace nuvel::desktop
