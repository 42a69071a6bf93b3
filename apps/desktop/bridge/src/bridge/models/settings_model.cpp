/*
 * Keeps the desktop's settings in memory so that QML can bind to them, with defaults that apply
 * until a caller sets something else. Nothing is read from or written to disk here; loading and
 * saving are left to the callers. Each setter changes exactly one field and emits at most one
 * signal, so applying a whole set of settings means many calls, with handlers able to run between
 * them. Setting a value equal to its default on a fresh model is silent, so readers must start
 * from the accessors and not wait for a first signal.
 */
#include "bridge/models/settings_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

// Initial values live in these member initialisers, and the constructor adds none. A new setting
// needs a field here as well as the property, accessor, signal and setter in the class.
struct SettingsModelState {
  // Not raised by the other setters: after setLanguage("de") it is still 0 until a caller passes a
  // new number to setRevision.
  quint32 revision{0};
  QString language{QStringLiteral("en")};
  QString micMode{QStringLiteral("push_to_talk")};
  // Stored apart from micMode; neither setter reads the other field, so a rule that links the two
  // has to be applied by the caller.
  bool openMicConsentAccepted{false};
  // Plain text in the same field that holds a chosen device, so code that looks a device up by
  // this value has to treat the default text as a special case.
  QString micDevice{QStringLiteral("System default")};
  QString speakerDevice{QStringLiteral("System default")};
  QString visionMode{QStringLiteral("off")};
  bool skipAllPermissions{false};
  bool startOverlayOnOpen{false};
  QString physicsQuality{QStringLiteral("balanced")};
  QString appearance{QStringLiteral("dark")};
  QString screenLayout{QStringLiteral("companion_focus")};
  // Starts as an empty JSON object and not as an empty string, which would not parse as JSON.
  QString layoutByCharacterJson{QStringLiteral("{}")};
  bool rememberLayoutPerCharacter{true};
  bool openWithSelectedLayout{true};
  bool showCharacterControls{true};
  // Kept as a plain double with no range applied, so a reader that needs a fraction between 0 and
  // 1 has to bound it itself.
  double splitRatio{0.52};
  bool onboardingLayoutComplete{false};
  // Starts as a map with no keys, so a lookup before the first update yields an invalid QVariant.
  QVariant audioEndpoints{QVariant(QVariantMap())};
  QVariant speechModel{QVariant(QVariantMap())};
};

SettingsModel::SettingsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<SettingsModelState>()) {}
// Defaulted here and not in the header, where SettingsModelState is only declared and unique_ptr
// could not delete it.
SettingsModel::~SettingsModel() = default;

quint32 SettingsModel::revision() const { return state_->revision; }
QString SettingsModel::language() const { return state_->language; }
QString SettingsModel::micMode() const { return state_->micMode; }
bool SettingsModel::openMicConsentAccepted() const { return state_->openMicConsentAccepted; }
QString SettingsModel::micDevice() const { return state_->micDevice; }
QString SettingsModel::speakerDevice() const { return state_->speakerDevice; }
QString SettingsModel::visionMode() const { return state_->visionMode; }
bool SettingsModel::skipAllPermissions() const { return state_->skipAllPermissions; }
bool SettingsModel::startOverlayOnOpen() const { return state_->startOverlayOnOpen; }
QString SettingsModel::physicsQuality() const { return state_->physicsQuality; }
QString SettingsModel::appearance() const { return state_->appearance; }
QString SettingsModel::screenLayout() const { return state_->screenLayout; }
QString SettingsModel::layoutByCharacterJson() const { return state_->layoutByCharacterJson; }
bool SettingsModel::rememberLayoutPerCharacter() const { return state_->rememberLayoutPerCharacter; }
bool SettingsModel::openWithSelectedLayout() const { return state_->openWithSelectedLayout; }
bool SettingsModel::showCharacterControls() const { return state_->showCharacterControls; }
double SettingsModel::splitRatio() const { return state_->splitRatio; }
bool SettingsModel::onboardingLayoutComplete() const { return state_->onboardingLayoutComplete; }
QVariant SettingsModel::audioEndpoints() const { return state_->audioEndpoints; }
QVariant SettingsModel::speechModel() const { return state_->speechModel; }

void SettingsModel::setRevision(quint32 value) {
  if (store_if_changed(state_->revision, value)) emit revisionChanged();
}
void SettingsModel::setLanguage(const QString& value) {
  if (store_if_changed(state_->language, value)) emit languageChanged();
}
void SettingsModel::setMicMode(const QString& value) {
  if (store_if_changed(state_->micMode, value)) emit micModeChanged();
}
void SettingsModel::setOpenMicConsentAccepted(bool value) {
  if (store_if_changed(state_->openMicConsentAccepted, value)) emit openMicConsentAcceptedChanged();
}
void SettingsModel::setMicDevice(const QString& value) {
  if (store_if_changed(state_->micDevice, value)) emit micDeviceChanged();
}
void SettingsModel::setSpeakerDevice(const QString& value) {
  if (store_if_changed(state_->speakerDevice, value)) emit speakerDeviceChanged();
}
void SettingsModel::setVisionMode(const QString& value) {
  if (store_if_changed(state_->visionMode, value)) emit visionModeChanged();
}
void SettingsModel::setSkipAllPermissions(bool value) {
  if (store_if_changed(state_->skipAllPermissions, value)) emit skipAllPermissionsChanged();
}
void SettingsModel::setStartOverlayOnOpen(bool value) {
  if (store_if_changed(state_->startOverlayOnOpen, value)) emit startOverlayOnOpenChanged();
}
void SettingsModel::setPhysicsQuality(const QString& value) {
  if (store_if_changed(state_->physicsQuality, value)) emit physicsQualityChanged();
}
void SettingsModel::setAppearance(const QString& value) {
  if (store_if_changed(state_->appearance, value)) emit appearanceChanged();
}
void SettingsModel::setScreenLayout(const QString& value) {
  if (store_if_changed(state_->screenLayout, value)) emit screenLayoutChanged();
}
// Compares the text, not the parsed JSON: {"a":1} and {"a": 1} mean the same but differ by a
// space, so the second is stored and signalled.
void SettingsModel::setLayoutByCharacterJson(const QString& value) {
  if (store_if_changed(state_->layoutByCharacterJson, value)) emit layoutByCharacterJsonChanged();
}
void SettingsModel::setRememberLayoutPerCharacter(bool value) {
  if (store_if_changed(state_->rememberLayoutPerCharacter, value)) emit rememberLayoutPerCharacterChanged();
}
void SettingsModel::setOpenWithSelectedLayout(bool value) {
  if (store_if_changed(state_->openWithSelectedLayout, value)) emit openWithSelectedLayoutChanged();
}
void SettingsModel::setShowCharacterControls(bool value) {
  if (store_if_changed(state_->showCharacterControls, value)) emit showCharacterControlsChanged();
}
// A drag that reports 0.52, 0.53, 0.53 on a fresh model emits once: the first equals the default
// and the third equals the second.
void SettingsModel::setSplitRatio(double value) {
  if (store_if_changed(state_->splitRatio, value)) emit splitRatioChanged();
}
void SettingsModel::setOnboardingLayoutComplete(bool value) {
  if (store_if_changed(state_->onboardingLayoutComplete, value)) emit onboardingLayoutCompleteChanged();
}
// Replaces the whole tree; there is no merge, so keys absent from the new map are gone afterwards.
// A caller that changes one entry copies the current map, edits the copy and passes all of it.
void SettingsModel::setAudioEndpoints(const QVariant& value) {
  if (store_if_changed(state_->audioEndpoints, value)) emit audioEndpointsChanged();
}
void SettingsModel::setSpeechModel(const QVariant& value) {
  if (store_if_changed(state_->speechModel, value)) emit speechModelChanged();
}

}  // namespace nuvel::desktop::models
