// The one object through which the QML user interface drives the desktop program: the status line, one busy
// flag per operation domain, the last error, the active character, the lip-sync values and non-owning
// pointers to the thirteen models (bridge/models/), which the root document assigns. Every property follows
// the setter rule of property_value.hpp. The root document creates exactly one, without a parent, and owns
// it.
//
// Threading: GUI thread only; nothing in it is locked. Other threads reach it only through a
// GuiThreadHandle (gui_thread.hpp).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <memory>

#include "bridge/app_controller/gui_thread.hpp"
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

namespace nuvel::desktop::app_controller {

struct AppControllerState;

class AppController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
  Q_PROPERTY(bool authBusy READ authBusy WRITE setAuthBusy NOTIFY authBusyChanged)
  Q_PROPERTY(bool settingsBusy READ settingsBusy WRITE setSettingsBusy NOTIFY settingsBusyChanged)
  Q_PROPERTY(bool runtimeBusy READ runtimeBusy WRITE setRuntimeBusy NOTIFY runtimeBusyChanged)
  Q_PROPERTY(bool chatBusy READ chatBusy WRITE setChatBusy NOTIFY chatBusyChanged)
  Q_PROPERTY(bool diagnosticsBusy READ diagnosticsBusy WRITE setDiagnosticsBusy NOTIFY diagnosticsBusyChanged)
  Q_PROPERTY(bool shopBusy READ shopBusy WRITE setShopBusy NOTIFY shopBusyChanged)
  Q_PROPERTY(bool rewardsBusy READ rewardsBusy WRITE setRewardsBusy NOTIFY rewardsBusyChanged)
  Q_PROPERTY(models::AuthModel* auth READ auth WRITE setAuth NOTIFY authChanged)
  Q_PROPERTY(models::SettingsModel* settings READ settings WRITE setSettings NOTIFY settingsChanged)
  Q_PROPERTY(models::CharactersModel* characters READ characters WRITE setCharacters NOTIFY charactersChanged)
  Q_PROPERTY(models::ShopModel* shop READ shop WRITE setShop NOTIFY shopChanged)
  Q_PROPERTY(models::RewardsModel* rewards READ rewards WRITE setRewards NOTIFY rewardsChanged)
  Q_PROPERTY(models::ContentModel* content READ content WRITE setContent NOTIFY contentChanged)
  Q_PROPERTY(models::AppUpdateModel* appUpdate READ appUpdate WRITE setAppUpdate NOTIFY appUpdateChanged)
  Q_PROPERTY(models::RuntimeStatusModel* runtimeStatus READ runtimeStatus WRITE setRuntimeStatus NOTIFY
                 runtimeStatusChanged)
  Q_PROPERTY(models::TtsStatusModel* ttsStatus READ ttsStatus WRITE setTtsStatus NOTIFY ttsStatusChanged)
  Q_PROPERTY(models::ChatModel* chat READ chat WRITE setChat NOTIFY chatChanged)
  Q_PROPERTY(
      models::DiagnosticsModel* diagnostics READ diagnostics WRITE setDiagnostics NOTIFY diagnosticsChanged)
  Q_PROPERTY(models::CharacterStateModel* characterState READ characterState WRITE setCharacterState NOTIFY
                 characterStateChanged)
  Q_PROPERTY(models::OverlayPlacementModel* overlayPlacement READ overlayPlacement WRITE setOverlayPlacement
                 NOTIFY overlayPlacementChanged)
  Q_PROPERTY(double mouthOpen READ mouthOpen WRITE setMouthOpen NOTIFY mouthOpenChanged)
  Q_PROPERTY(double mouthForm READ mouthForm WRITE setMouthForm NOTIFY mouthFormChanged)
  Q_PROPERTY(
      QString activeCharacter READ activeCharacter WRITE setActiveCharacter NOTIFY activeCharacterChanged)
  // The latest error in the user's words: a failure's technical detail is logged instead (error_words.hpp).
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString errorDomain READ errorDomain WRITE setErrorDomain NOTIFY errorDomainChanged)

 public:
  AppController();
  ~AppController() override;

  QString status() const;
  bool authBusy() const;
  bool settingsBusy() const;
  bool runtimeBusy() const;
  bool chatBusy() const;
  bool diagnosticsBusy() const;
  bool shopBusy() const;
  bool rewardsBusy() const;
  models::AuthModel* auth() const;
  models::SettingsModel* settings() const;
  models::CharactersModel* characters() const;
  models::ShopModel* shop() const;
  models::RewardsModel* rewards() const;
  models::ContentModel* content() const;
  models::AppUpdateModel* appUpdate() const;
  models::RuntimeStatusModel* runtimeStatus() const;
  models::TtsStatusModel* ttsStatus() const;
  models::ChatModel* chat() const;
  models::DiagnosticsModel* diagnostics() const;
  models::CharacterStateModel* characterState() const;
  models::OverlayPlacementModel* overlayPlacement() const;
  double mouthOpen() const;
  double mouthForm() const;
  QString activeCharacter() const;
  QString errorMessage() const;
  QString errorDomain() const;

  // The commands QML calls. Each runs on the GUI thread and returns at once; slow work runs as a job of the
  // command's operation domain (commands.cpp). A fault inside a command is caught here, logged and shown
  // as an error; it never reaches the event loop.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void refreshCharacterNames();
  Q_INVOKABLE void checkContent();
  Q_INVOKABLE void downloadContent();
  Q_INVOKABLE void deferContent();
  Q_INVOKABLE void retryContent();
  Q_INVOKABLE void checkAppUpdate();
  Q_INVOKABLE void downloadAppUpdate();
  Q_INVOKABLE void deferAppUpdate();
  Q_INVOKABLE void retryAppUpdate();
  Q_INVOKABLE void signIn(const QString& email, const QString& password);
  Q_INVOKABLE void createAccount(const QString& email, const QString& password, const QString& name,
                                 const QString& birth_date);
  Q_INVOKABLE void requestEmailVerification(const QString& challenge_id);
  Q_INVOKABLE void confirmEmailVerification(const QString& challenge_id, const QString& code);
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void deleteAccount();
  Q_INVOKABLE void refreshAccountResources();
  Q_INVOKABLE void loadSettingsExtras();
  Q_INVOKABLE void saveSettings();
  Q_INVOKABLE void persistSplitRatio(double split_ratio);
  // Stores that the user allowed the open microphone, where the user was asked (the overlay), without the
  // restart that saving every setting brings.
  Q_INVOKABLE void recordOpenMicConsent();
  Q_INVOKABLE void removeSpeechModel();
  Q_INVOKABLE void selectCharacter(const QString& character_id);
  Q_INVOKABLE void refreshShop();
  Q_INVOKABLE void buyShopItem(qint64 item_id, const QString& character);
  Q_INVOKABLE void buyShopBundle(qint64 bundle_id, const QString& character);
  Q_INVOKABLE void refreshRewards();
  Q_INVOKABLE void spinWish();
  Q_INVOKABLE void claimDailyReward(qint32 day);
  Q_INVOKABLE void prepareRuntime();
  Q_INVOKABLE void launchRuntime();
  Q_INVOKABLE void stopRuntime();
  Q_INVOKABLE void setLauncherMicActive(bool active);
  Q_INVOKABLE void setGlobalPushToTalkActive(bool active);
  Q_INVOKABLE bool setRuntimeVoiceInputMode(const QString& mode);
  Q_INVOKABLE bool setRuntimeVisionEnabled(bool enabled);
  Q_INVOKABLE void saveOverlayPlacement(qint32 x, qint32 y, quint32 width, quint32 height,
                                        double character_scale, const QString& screen_name,
                                        double device_pixel_ratio);
  Q_INVOKABLE void loadHistory(const QString& character, const QString& backend_base_url,
                               const QString& account_key, quint32 limit);
  Q_INVOKABLE void deleteHistory(const QString& character, const QString& backend_base_url,
                                 const QString& account_key);
  Q_INVOKABLE void sendMessage(const QString& message, const QString& character, const QString& language,
                               bool tts, const QString& backend_base_url, const QString& account_key);
  Q_INVOKABLE void playTts(const QString& tts_url);
  Q_INVOKABLE void stopTts();
  Q_INVOKABLE void refreshTts();
  Q_INVOKABLE void refreshDiagnostics();
  Q_INVOKABLE void exportDiagnostics();
  Q_INVOKABLE void openLogsFolder();
  // Cancels everything, then stops the runtime; its completion emits shutdownReady, on which the root
  // document quits the program.
  Q_INVOKABLE void shutdown();
  Q_INVOKABLE void cancelAuthOperation();
  Q_INVOKABLE void cancelChatOperation();

  // The state behind the properties and the operation bookkeeping. GUI thread only.
  AppControllerState& state();

  // A new handle to this controller's guard, for another thread to post tasks with. GUI thread only.
  GuiThreadHandle qtThread() const;
  // Posts the task through the handle (GuiThreadHandle::queue); the task is no longer the caller's.
  static std::uint8_t queueToGuiThread(const GuiThreadHandle& handle, AppControllerQueuedTask task);
  // Runs a delivered task with this controller and frees it. GUI thread only.
  void runQueuedTask(AppControllerQueuedTask& task);

 signals:
  void statusChanged();
  void authBusyChanged();
  void settingsBusyChanged();
  void runtimeBusyChanged();
  void chatBusyChanged();
  void diagnosticsBusyChanged();
  void shopBusyChanged();
  void rewardsBusyChanged();
  void authChanged();
  void settingsChanged();
  void charactersChanged();
  void shopChanged();
  void rewardsChanged();
  void contentChanged();
  void appUpdateChanged();
  void runtimeStatusChanged();
  void ttsStatusChanged();
  void chatChanged();
  void diagnosticsChanged();
  void characterStateChanged();
  void overlayPlacementChanged();
  void mouthOpenChanged();
  void mouthFormChanged();
  void activeCharacterChanged();
  void errorMessageChanged();
  void errorDomainChanged();
  void chatResponseReady();
  void chatFailed(const QString& message);
  void shutdownReady();

 public slots:
  void setStatus(const QString& value);
  void setAuthBusy(bool value);
  void setSettingsBusy(bool value);
  void setRuntimeBusy(bool value);
  void setChatBusy(bool value);
  void setDiagnosticsBusy(bool value);
  void setShopBusy(bool value);
  void setRewardsBusy(bool value);
  void setAuth(models::AuthModel* value);
  void setSettings(models::SettingsModel* value);
  void setCharacters(models::CharactersModel* value);
  void setShop(models::ShopModel* value);
  void setRewards(models::RewardsModel* value);
  void setContent(models::ContentModel* value);
  void setAppUpdate(models::AppUpdateModel* value);
  void setRuntimeStatus(models::RuntimeStatusModel* value);
  void setTtsStatus(models::TtsStatusModel* value);
  void setChat(models::ChatModel* value);
  void setDiagnostics(models::DiagnosticsModel* value);
  void setCharacterState(models::CharacterStateModel* value);
  void setOverlayPlacement(models::OverlayPlacementModel* value);
  void setMouthOpen(double value);
  void setMouthForm(double value);
  void setActiveCharacter(const QString& value);
  void setErrorMessage(const QString& value);
  void setErrorDomain(const QString& value);

 private:
  std::unique_ptr<AppControllerState> state_;
  std::shared_ptr<ControllerGuard> guard_;
};

}  // namespace nuvel::desktop::app_controller
