/*
 * Implements the controller's properties, its construction and teardown, and the way in for other
 * threads. A getter reads the state object, and a setter writes to it through store_if_changed and
 * emits the property's signal if that reports a change. Work from other threads comes in through
 * the guard: a handle made by qtThread queues a task, and runQueuedTask runs it against this
 * controller. The guard is given its controller before the runtime monitor starts, and loses it
 * before the state is destroyed. Both orders must be kept, because background work may queue at
 * either moment.
 */
#include "bridge/app_controller/app_controller.hpp"

#include <mutex>

#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/error_words.hpp"
#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::app_controller {

QString AppController::status() const { return state_->status; }
// The busy flags are what QML sees; which operations really run is recorded separately in the
// state's operation book. The tts and resources domains have no flag among these properties.
bool AppController::authBusy() const { return state_->authBusy; }
bool AppController::settingsBusy() const { return state_->settingsBusy; }
bool AppController::runtimeBusy() const { return state_->runtimeBusy; }
bool AppController::chatBusy() const { return state_->chatBusy; }
bool AppController::diagnosticsBusy() const { return state_->diagnosticsBusy; }
bool AppController::shopBusy() const { return state_->shopBusy; }
bool AppController::rewardsBusy() const { return state_->rewardsBusy; }
// The model getters return null until the root document has assigned the model, so C++ callers
// test the pointer before using it.
models::AuthModel* AppController::auth() const { return state_->auth; }
models::SettingsModel* AppController::settings() const { return state_->settings; }
models::CharactersModel* AppController::characters() const { return state_->characters; }
models::ShopModel* AppController::shop() const { return state_->shop; }
models::RewardsModel* AppController::rewards() const { return state_->rewards; }
models::ContentModel* AppController::content() const { return state_->content; }
models::AppUpdateModel* AppController::appUpdate() const { return state_->appUpdate; }
models::RuntimeStatusModel* AppController::runtimeStatus() const { return state_->runtimeStatus; }
models::TtsStatusModel* AppController::ttsStatus() const { return state_->ttsStatus; }
models::ChatModel* AppController::chat() const { return state_->chat; }
models::DiagnosticsModel* AppController::diagnostics() const { return state_->diagnostics; }
models::CharacterStateModel* AppController::characterState() const { return state_->characterState; }
models::OverlayPlacementModel* AppController::overlayPlacement() const { return state_->overlayPlacement; }
double AppController::mouthOpen() const { return state_->mouthOpen; }
double AppController::mouthForm() const { return state_->mouthForm; }
QString AppController::activeCharacter() const { return state_->activeCharacter; }
QString AppController::errorMessage() const { return state_->errorMessage; }
QString AppController::errorDomain() const { return state_->errorDomain; }

// This pattern repeats in the setters below: the value is stored first and the signal comes
// second, so a handler that reads the property back sees the new value. Writing an equal value
// stays silent, which also ends the loop when a QML binding writes back what it has just received.
void AppController::setStatus(const QString& value) {
  if (models::store_if_changed(state_->status, value)) emit statusChanged();
}
void AppController::setAuthBusy(bool value) {
  if (models::store_if_changed(state_->authBusy, value)) emit authBusyChanged();
}
void AppController::setSettingsBusy(bool value) {
  if (models::store_if_changed(state_->settingsBusy, value)) emit settingsBusyChanged();
}
void AppController::setRuntimeBusy(bool value) {
  if (models::store_if_changed(state_->runtimeBusy, value)) emit runtimeBusyChanged();
}
void AppController::setChatBusy(bool value) {
  if (models::store_if_changed(state_->chatBusy, value)) emit chatBusyChanged();
}
void AppController::setDiagnosticsBusy(bool value) {
  if (models::store_if_changed(state_->diagnosticsBusy, value)) emit diagnosticsBusyChanged();
}
void AppController::setShopBusy(bool value) {
  if (models::store_if_changed(state_->shopBusy, value)) emit shopBusyChanged();
}
void AppController::setRewardsBusy(bool value) {
  if (models::store_if_changed(state_->rewardsBusy, value)) emit rewardsBusyChanged();
}
// Compares and stores the pointer alone. Replacing one model by another emits the signal, while a
// change inside the same model is announced by that model. The state does not delete the old or
// the new one.
void AppController::setAuth(models::AuthModel* value) {
  if (models::store_if_changed(state_->auth, value)) emit authChanged();
}
void AppController::setSettings(models::SettingsModel* value) {
  if (models::store_if_changed(state_->settings, value)) emit settingsChanged();
}
void AppController::setCharacters(models::CharactersModel* value) {
  if (models::store_if_changed(state_->characters, value)) emit charactersChanged();
}
void AppController::setShop(models::ShopModel* value) {
  if (models::store_if_changed(state_->shop, value)) emit shopChanged();
}
void AppController::setRewards(models::RewardsModel* value) {
  if (models::store_if_changed(state_->rewards, value)) emit rewardsChanged();
}
void AppController::setContent(models::ContentModel* value) {
  if (models::store_if_changed(state_->content, value)) emit contentChanged();
}
void AppController::setAppUpdate(models::AppUpdateModel* value) {
  if (models::store_if_changed(state_->appUpdate, value)) emit appUpdateChanged();
}
void AppController::setRuntimeStatus(models::RuntimeStatusModel* value) {
  if (models::store_if_changed(state_->runtimeStatus, value)) emit runtimeStatusChanged();
}
void AppController::setTtsStatus(models::TtsStatusModel* value) {
  if (models::store_if_changed(state_->ttsStatus, value)) emit ttsStatusChanged();
}
void AppController::setChat(models::ChatModel* value) {
  if (models::store_if_changed(state_->chat, value)) emit chatChanged();
}
void AppController::setDiagnostics(models::DiagnosticsModel* value) {
  if (models::store_if_changed(state_->diagnostics, value)) emit diagnosticsChanged();
}
void AppController::setCharacterState(models::CharacterStateModel* value) {
  if (models::store_if_changed(state_->characterState, value)) emit characterStateChanged();
}
void AppController::setOverlayPlacement(models::OverlayPlacementModel* value) {
  if (models::store_if_changed(state_->overlayPlacement, value)) emit overlayPlacementChanged();
}
// Written by apply_character_state from either the voice player's meter or a character state; no
// range is enforced here.
void AppController::setMouthOpen(double value) {
  if (models::store_if_changed(state_->mouthOpen, value)) emit mouthOpenChanged();
}
void AppController::setMouthForm(double value) {
  if (models::store_if_changed(state_->mouthForm, value)) emit mouthFormChanged();
}
void AppController::setActiveCharacter(const QString& value) {
  if (models::store_if_changed(state_->activeCharacter, value)) emit activeCharacterChanged();
}
// The comparison is made on the words shown, not on the text passed in. Two different failures
// that shown_error turns into the same words therefore emit one signal, although shown_error
// itself runs on each call.
void AppController::setErrorMessage(const QString& value) {
  // The user's words: a failure's technical detail goes to the log (error_words.hpp).
  if (models::store_if_changed(state_->errorMessage, app_controller::shown_error(value)))
    emit errorMessageChanged();
}
// Where a command sets both, it sets the domain before the message, so a handler of
// errorMessageChanged already reads the matching domain. Keep that order in new code.
void AppController::setErrorDomain(const QString& value) {
  if (models::store_if_changed(state_->errorDomain, value)) emit errorDomainChanged();
}

AppController::AppController()
    : QObject(nullptr),
      state_(std::make_unique<AppControllerState>()),
      guard_(std::make_shared<ControllerGuard>()) {
  // Must come before the monitor starts: a guard without a controller means "destroyed", so a task
  // queued earlier would be refused. No lock is taken, as no other thread knows the guard yet.
  guard_->controller = this;
  // Its statuses run only once the event loop delivers them, after QML has set the model pointers.
  app_controller::start_runtime_monitor(*this);
}

AppController::~AppController() {
  // From here on queueing returns "controller destroyed" and calls already posted are not run.
  {
    // Waits for a thread that holds the guard at this moment. The inner block releases the lock
    // before the state is reset, because stopping the background work may wait for a thread that
    // is itself trying to queue and needs this lock.
    std::unique_lock lock(guard_->lock);
    guard_->controller = nullptr;
  }
  // Runs the state's destructor, and with it the stop of the background services, while the guard
  // member still exists. Left to the compiler, members die in reverse order of declaration, so
  // guard_ would go before state_.
  state_.reset();
}

// The reference is valid as long as the controller lives; do not keep it in a job that may outlast
// the controller.
AppControllerState& AppController::state() { return *state_; }

// The handle gets the shared guard and not the controller's address, so a thread may still hold it
// after the controller is gone; queueing is then refused instead of reaching a dead object.
GuiThreadHandle AppController::qtThread() const { return GuiThreadHandle(guard_); }

// Static, so a worker needs a handle but no controller pointer. The handle's result code is passed
// on unchanged, and the task is moved from even when queueing is refused.
std::uint8_t AppController::queueToGuiThread(const GuiThreadHandle& handle, AppControllerQueuedTask task) {
  return handle.queue(std::move(task));
}

void AppController::runQueuedTask(AppControllerQueuedTask& task) { task.run(*this); }

}  // namespace nuvel::desktop::app_controller
