#include "bridge/app_controller/models.hpp"

#include "bridge/app_controller/property_value.hpp"

namespace nuvel::desktop {

struct AuthModelState {
  QString state{QStringLiteral("signed_out")};
  QString email;
  QString accountLabel;
  QString backendBaseUrl;
  QVariant resources{QVariant(QVariantMap())};
  QVariant verification{QVariant(QVariantMap())};
  QVariant verificationError{QVariant(QVariantMap())};
};

AuthModel::AuthModel(QObject* parent) : QObject(parent), state_(std::make_unique<AuthModelState>()) {}
AuthModel::~AuthModel() = default;

QString AuthModel::state() const { return state_->state; }
QString AuthModel::email() const { return state_->email; }
QString AuthModel::accountLabel() const { return state_->accountLabel; }
QString AuthModel::backendBaseUrl() const { return state_->backendBaseUrl; }
QVariant AuthModel::resources() const { return state_->resources; }
QVariant AuthModel::verification() const { return state_->verification; }
QVariant AuthModel::verificationError() const { return state_->verificationError; }

void AuthModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void AuthModel::setEmail(const QString& value) {
  if (store_if_changed(state_->email, value)) emit emailChanged();
}
void AuthModel::setAccountLabel(const QString& value) {
  if (store_if_changed(state_->accountLabel, value)) emit accountLabelChanged();
}
void AuthModel::setBackendBaseUrl(const QString& value) {
  if (store_if_changed(state_->backendBaseUrl, value)) emit backendBaseUrlChanged();
}
void AuthModel::setResources(const QVariant& value) {
  if (store_if_changed(state_->resources, value)) emit resourcesChanged();
}
void AuthModel::setVerification(const QVariant& value) {
  if (store_if_changed(state_->verification, value)) emit verificationChanged();
}
void AuthModel::setVerificationError(const QVariant& value) {
  if (store_if_changed(state_->verificationError, value)) emit verificationErrorChanged();
}

struct SettingsModelState {
  quint32 revision{0};
  QString language{QStringLiteral("en")};
  QString micMode{QStringLiteral("push_to_talk")};
  bool openMicConsentAccepted{false};
  QString micDevice{QStringLiteral("System default")};
  QString speakerDevice{QStringLiteral("System default")};
  QString visionMode{QStringLiteral("off")};
  bool skipAllPermissions{false};
  bool startOverlayOnOpen{false};
  QString physicsQuality{QStringLiteral("balanced")};
  QString appearance{QStringLiteral("dark")};
  QString screenLayout{QStringLiteral("companion_focus")};
  QString layoutByCharacterJson{QStringLiteral("{}")};
  bool rememberLayoutPerCharacter{true};
  bool openWithSelectedLayout{true};
  bool showCharacterControls{true};
  double splitRatio{0.52};
  bool onboardingLayoutComplete{false};
  QVariant audioEndpoints{QVariant(QVariantMap())};
  QVariant speechModel{QVariant(QVariantMap())};
};

SettingsModel::SettingsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<SettingsModelState>()) {}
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
void SettingsModel::setSplitRatio(double value) {
  if (store_if_changed(state_->splitRatio, value)) emit splitRatioChanged();
}
void SettingsModel::setOnboardingLayoutComplete(bool value) {
  if (store_if_changed(state_->onboardingLayoutComplete, value)) emit onboardingLayoutCompleteChanged();
}
void SettingsModel::setAudioEndpoints(const QVariant& value) {
  if (store_if_changed(state_->audioEndpoints, value)) emit audioEndpointsChanged();
}
void SettingsModel::setSpeechModel(const QVariant& value) {
  if (store_if_changed(state_->speechModel, value)) emit speechModelChanged();
}

struct CharactersModelState {
  QVariant items{QVariant(QVariantList())};
  QVariant assets{QVariant(QVariantList())};
};

CharactersModel::CharactersModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<CharactersModelState>()) {}
CharactersModel::~CharactersModel() = default;

QVariant CharactersModel::items() const { return state_->items; }
QVariant CharactersModel::assets() const { return state_->assets; }

void CharactersModel::setItems(const QVariant& value) {
  if (store_if_changed(state_->items, value)) emit itemsChanged();
}
void CharactersModel::setAssets(const QVariant& value) {
  if (store_if_changed(state_->assets, value)) emit assetsChanged();
}

struct ShopModelState {
  bool available{false};
  QVariant items{QVariant(QVariantList())};
  QVariant bundles{QVariant(QVariantList())};
  QVariant owned{QVariant(QVariantList())};
  bool signedIn{false};
  QString warning;
};

ShopModel::ShopModel(QObject* parent) : QObject(parent), state_(std::make_unique<ShopModelState>()) {}
ShopModel::~ShopModel() = default;

bool ShopModel::available() const { return state_->available; }
QVariant ShopModel::items() const { return state_->items; }
QVariant ShopModel::bundles() const { return state_->bundles; }
QVariant ShopModel::owned() const { return state_->owned; }
bool ShopModel::signedIn() const { return state_->signedIn; }
QString ShopModel::warning() const { return state_->warning; }

void ShopModel::setAvailable(bool value) {
  if (store_if_changed(state_->available, value)) emit availableChanged();
}
void ShopModel::setItems(const QVariant& value) {
  if (store_if_changed(state_->items, value)) emit itemsChanged();
}
void ShopModel::setBundles(const QVariant& value) {
  if (store_if_changed(state_->bundles, value)) emit bundlesChanged();
}
void ShopModel::setOwned(const QVariant& value) {
  if (store_if_changed(state_->owned, value)) emit ownedChanged();
}
void ShopModel::setSignedIn(bool value) {
  if (store_if_changed(state_->signedIn, value)) emit signedInChanged();
}
void ShopModel::setWarning(const QString& value) {
  if (store_if_changed(state_->warning, value)) emit warningChanged();
}

struct RewardsModelState {
  bool loaded{false};
  QVariant wish{QVariant(QVariantMap())};
  QVariant daily{QVariant(QVariantMap())};
};

RewardsModel::RewardsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<RewardsModelState>()) {}
RewardsModel::~RewardsModel() = default;

bool RewardsModel::loaded() const { return state_->loaded; }
QVariant RewardsModel::wish() const { return state_->wish; }
QVariant RewardsModel::daily() const { return state_->daily; }

void RewardsModel::setLoaded(bool value) {
  if (store_if_changed(state_->loaded, value)) emit loadedChanged();
}
void RewardsModel::setWish(const QVariant& value) {
  if (store_if_changed(state_->wish, value)) emit wishChanged();
}
void RewardsModel::setDaily(const QVariant& value) {
  if (store_if_changed(state_->daily, value)) emit dailyChanged();
}

struct ContentModelState {
  QString state{QStringLiteral("checking")};
  quint64 downloadedBytes{0};
  quint64 totalBytes{0};
  quint64 bytesPerSecond{0};
  quint64 etaSeconds{0};
  QString errorMessage;
  QString statusMessage{QStringLiteral("Checking required files")};
};

ContentModel::ContentModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<ContentModelState>()) {}
ContentModel::~ContentModel() = default;

QString ContentModel::state() const { return state_->state; }
quint64 ContentModel::downloadedBytes() const { return state_->downloadedBytes; }
quint64 ContentModel::totalBytes() const { return state_->totalBytes; }
quint64 ContentModel::bytesPerSecond() const { return state_->bytesPerSecond; }
quint64 ContentModel::etaSeconds() const { return state_->etaSeconds; }
QString ContentModel::errorMessage() const { return state_->errorMessage; }
QString ContentModel::statusMessage() const { return state_->statusMessage; }

void ContentModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void ContentModel::setDownloadedBytes(quint64 value) {
  if (store_if_changed(state_->downloadedBytes, value)) emit downloadedBytesChanged();
}
void ContentModel::setTotalBytes(quint64 value) {
  if (store_if_changed(state_->totalBytes, value)) emit totalBytesChanged();
}
void ContentModel::setBytesPerSecond(quint64 value) {
  if (store_if_changed(state_->bytesPerSecond, value)) emit bytesPerSecondChanged();
}
void ContentModel::setEtaSeconds(quint64 value) {
  if (store_if_changed(state_->etaSeconds, value)) emit etaSecondsChanged();
}
void ContentModel::setErrorMessage(const QString& value) {
  if (store_if_changed(state_->errorMessage, value)) emit errorMessageChanged();
}
void ContentModel::setStatusMessage(const QString& value) {
  if (store_if_changed(state_->statusMessage, value)) emit statusMessageChanged();
}

struct AppUpdateModelState {
  QString state{QStringLiteral("checking")};
  QString availableVersion;
  quint64 downloadedBytes{0};
  quint64 totalBytes{0};
  quint64 bytesPerSecond{0};
  quint64 etaSeconds{0};
  QString errorMessage;
  QString statusMessage{QStringLiteral("Checking for updates")};
};

AppUpdateModel::AppUpdateModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<AppUpdateModelState>()) {}
AppUpdateModel::~AppUpdateModel() = default;

QString AppUpdateModel::state() const { return state_->state; }
QString AppUpdateModel::availableVersion() const { return state_->availableVersion; }
quint64 AppUpdateModel::downloadedBytes() const { return state_->downloadedBytes; }
quint64 AppUpdateModel::totalBytes() const { return state_->totalBytes; }
quint64 AppUpdateModel::bytesPerSecond() const { return state_->bytesPerSecond; }
quint64 AppUpdateModel::etaSeconds() const { return state_->etaSeconds; }
QString AppUpdateModel::errorMessage() const { return state_->errorMessage; }
QString AppUpdateModel::statusMessage() const { return state_->statusMessage; }

void AppUpdateModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void AppUpdateModel::setAvailableVersion(const QString& value) {
  if (store_if_changed(state_->availableVersion, value)) emit availableVersionChanged();
}
void AppUpdateModel::setDownloadedBytes(quint64 value) {
  if (store_if_changed(state_->downloadedBytes, value)) emit downloadedBytesChanged();
}
void AppUpdateModel::setTotalBytes(quint64 value) {
  if (store_if_changed(state_->totalBytes, value)) emit totalBytesChanged();
}
void AppUpdateModel::setBytesPerSecond(quint64 value) {
  if (store_if_changed(state_->bytesPerSecond, value)) emit bytesPerSecondChanged();
}
void AppUpdateModel::setEtaSeconds(quint64 value) {
  if (store_if_changed(state_->etaSeconds, value)) emit etaSecondsChanged();
}
void AppUpdateModel::setErrorMessage(const QString& value) {
  if (store_if_changed(state_->errorMessage, value)) emit errorMessageChanged();
}
void AppUpdateModel::setStatusMessage(const QString& value) {
  if (store_if_changed(state_->statusMessage, value)) emit statusMessageChanged();
}

struct RuntimeStatusModelState {
  QString state{QStringLiteral("not_running")};
  QString phase{QStringLiteral("stopped")};
  QString transcript;
  quint32 transcriptRevision{0};
  QString caption;
  QString computerTaskPhase;
  bool voiceReady{false};
  bool sessionActive{false};
  bool visionEnabled{false};
  QString visionSource{QStringLiteral("screen")};
};

RuntimeStatusModel::RuntimeStatusModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<RuntimeStatusModelState>()) {}
RuntimeStatusModel::~RuntimeStatusModel() = default;

QString RuntimeStatusModel::state() const { return state_->state; }
QString RuntimeStatusModel::phase() const { return state_->phase; }
QString RuntimeStatusModel::transcript() const { return state_->transcript; }
quint32 RuntimeStatusModel::transcriptRevision() const { return state_->transcriptRevision; }
QString RuntimeStatusModel::caption() const { return state_->caption; }
QString RuntimeStatusModel::computerTaskPhase() const { return state_->computerTaskPhase; }
bool RuntimeStatusModel::voiceReady() const { return state_->voiceReady; }
bool RuntimeStatusModel::sessionActive() const { return state_->sessionActive; }
bool RuntimeStatusModel::visionEnabled() const { return state_->visionEnabled; }
QString RuntimeStatusModel::visionSource() const { return state_->visionSource; }

void RuntimeStatusModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void RuntimeStatusModel::setPhase(const QString& value) {
  if (store_if_changed(state_->phase, value)) emit phaseChanged();
}
void RuntimeStatusModel::setTranscript(const QString& value) {
  if (store_if_changed(state_->transcript, value)) emit transcriptChanged();
}
void RuntimeStatusModel::setTranscriptRevision(quint32 value) {
  if (store_if_changed(state_->transcriptRevision, value)) emit transcriptRevisionChanged();
}
void RuntimeStatusModel::setCaption(const QString& value) {
  if (store_if_changed(state_->caption, value)) emit captionChanged();
}
void RuntimeStatusModel::setComputerTaskPhase(const QString& value) {
  if (store_if_changed(state_->computerTaskPhase, value)) emit computerTaskPhaseChanged();
}
void RuntimeStatusModel::setVoiceReady(bool value) {
  if (store_if_changed(state_->voiceReady, value)) emit voiceReadyChanged();
}
void RuntimeStatusModel::setSessionActive(bool value) {
  if (store_if_changed(state_->sessionActive, value)) emit sessionActiveChanged();
}
void RuntimeStatusModel::setVisionEnabled(bool value) {
  if (store_if_changed(state_->visionEnabled, value)) emit visionEnabledChanged();
}
void RuntimeStatusModel::setVisionSource(const QString& value) {
  if (store_if_changed(state_->visionSource, value)) emit visionSourceChanged();
}

struct TtsStatusModelState {
  QString state{QStringLiteral("idle")};
  QString message;
};

TtsStatusModel::TtsStatusModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<TtsStatusModelState>()) {}
TtsStatusModel::~TtsStatusModel() = default;

QString TtsStatusModel::state() const { return state_->state; }
QString TtsStatusModel::message() const { return state_->message; }

void TtsStatusModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void TtsStatusModel::setMessage(const QString& value) {
  if (store_if_changed(state_->message, value)) emit messageChanged();
}

struct ChatModelState {
  QVariant history{QVariant(QVariantMap())};
  QString answer;
  QString ttsUrl;
};

ChatModel::ChatModel(QObject* parent) : QObject(parent), state_(std::make_unique<ChatModelState>()) {}
ChatModel::~ChatModel() = default;

QVariant ChatModel::history() const { return state_->history; }
QString ChatModel::answer() const { return state_->answer; }
QString ChatModel::ttsUrl() const { return state_->ttsUrl; }

void ChatModel::setHistory(const QVariant& value) {
  if (store_if_changed(state_->history, value)) emit historyChanged();
}
void ChatModel::setAnswer(const QString& value) {
  if (store_if_changed(state_->answer, value)) emit answerChanged();
}
void ChatModel::setTtsUrl(const QString& value) {
  if (store_if_changed(state_->ttsUrl, value)) emit ttsUrlChanged();
}

struct DiagnosticsModelState {
  bool logsAvailable{false};
};

DiagnosticsModel::DiagnosticsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<DiagnosticsModelState>()) {}
DiagnosticsModel::~DiagnosticsModel() = default;

bool DiagnosticsModel::logsAvailable() const { return state_->logsAvailable; }

void DiagnosticsModel::setLogsAvailable(bool value) {
  if (store_if_changed(state_->logsAvailable, value)) emit logsAvailableChanged();
}

struct CharacterStateModelState {
  QString emotion{QStringLiteral("neutral")};
  QString physicsQuality{QStringLiteral("balanced")};
  double scale{1.0};
  bool visible{true};
};

CharacterStateModel::CharacterStateModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<CharacterStateModelState>()) {}
CharacterStateModel::~CharacterStateModel() = default;

QString CharacterStateModel::emotion() const { return state_->emotion; }
QString CharacterStateModel::physicsQuality() const { return state_->physicsQuality; }
double CharacterStateModel::scale() const { return state_->scale; }
bool CharacterStateModel::visible() const { return state_->visible; }

void CharacterStateModel::setEmotion(const QString& value) {
  if (store_if_changed(state_->emotion, value)) emit emotionChanged();
}
void CharacterStateModel::setPhysicsQuality(const QString& value) {
  if (store_if_changed(state_->physicsQuality, value)) emit physicsQualityChanged();
}
void CharacterStateModel::setScale(double value) {
  if (store_if_changed(state_->scale, value)) emit scaleChanged();
}
void CharacterStateModel::setVisible(bool value) {
  if (store_if_changed(state_->visible, value)) emit visibleChanged();
}

struct OverlayPlacementModelState {
  qint32 schemaVersion{0};
  qint32 x{0};
  qint32 y{0};
  quint32 width{0};
  quint32 height{0};
  double characterScale{1.0};
  QString screenName;
  double devicePixelRatio{1.0};
};

OverlayPlacementModel::OverlayPlacementModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<OverlayPlacementModelState>()) {}
OverlayPlacementModel::~OverlayPlacementModel() = default;

qint32 OverlayPlacementModel::schemaVersion() const { return state_->schemaVersion; }
qint32 OverlayPlacementModel::x() const { return state_->x; }
qint32 OverlayPlacementModel::y() const { return state_->y; }
quint32 OverlayPlacementModel::width() const { return state_->width; }
quint32 OverlayPlacementModel::height() const { return state_->height; }
double OverlayPlacementModel::characterScale() const { return state_->characterScale; }
QString OverlayPlacementModel::screenName() const { return state_->screenName; }
double OverlayPlacementModel::devicePixelRatio() const { return state_->devicePixelRatio; }

void OverlayPlacementModel::setSchemaVersion(qint32 value) {
  if (store_if_changed(state_->schemaVersion, value)) emit schemaVersionChanged();
}
void OverlayPlacementModel::setX(qint32 value) {
  if (store_if_changed(state_->x, value)) emit xChanged();
}
void OverlayPlacementModel::setY(qint32 value) {
  if (store_if_changed(state_->y, value)) emit yChanged();
}
void OverlayPlacementModel::setWidth(quint32 value) {
  if (store_if_changed(state_->width, value)) emit widthChanged();
}
void OverlayPlacementModel::setHeight(quint32 value) {
  if (store_if_changed(state_->height, value)) emit heightChanged();
}
void OverlayPlacementModel::setCharacterScale(double value) {
  if (store_if_changed(state_->characterScale, value)) emit characterScaleChanged();
}
void OverlayPlacementModel::setScreenName(const QString& value) {
  if (store_if_changed(state_->screenName, value)) emit screenNameChanged();
}
void OverlayPlacementModel::setDevicePixelRatio(double value) {
  if (store_if_changed(state_->devicePixelRatio, value)) emit devicePixelRatioChanged();
}

}  // namespace nuvel::desktop
