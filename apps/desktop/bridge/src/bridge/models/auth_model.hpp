// The thirteen property bags through which the QML pages read the desktop's state: account, settings,
// characters, shop, rewards, required files, application update, runtime status, voice playback, chat,
// diagnostics, character state and overlay placement. Each property has a READ accessor of its own name,
// a setter slot "set" + the capitalised name and a change signal "<name>Changed"; a setter stores and
// emits only when the value differs (property_value.hpp) and never validates. Lists and records are
// QVariant trees of QVariantList and QVariantMap; an initial "empty map" or "empty list" is a valid QVariant
// holding one, not a null QVariant.
//
// Ownership and threading: QML creates one of each (no parent) in the root document and owns it; the
// controller holds non-owning pointers. GUI thread only; nothing is locked.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace nuvel::desktop {

struct AuthModelState;
// The account view.
class AuthModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString accountLabel READ accountLabel WRITE setAccountLabel NOTIFY accountLabelChanged)
  Q_PROPERTY(QString backendBaseUrl READ backendBaseUrl WRITE setBackendBaseUrl NOTIFY backendBaseUrlChanged)
  Q_PROPERTY(QVariant resources READ resources WRITE setResources NOTIFY resourcesChanged)
  Q_PROPERTY(QVariant verification READ verification WRITE setVerification NOTIFY verificationChanged)
  Q_PROPERTY(QVariant verificationError READ verificationError WRITE setVerificationError NOTIFY
                 verificationErrorChanged)

 public:
  explicit AuthModel(QObject* parent = nullptr);
  ~AuthModel() override;

  QString state() const;
  QString email() const;
  QString accountLabel() const;
  QString backendBaseUrl() const;
  QVariant resources() const;
  QVariant verification() const;
  QVariant verificationError() const;

 signals:
  void stateChanged();
  void emailChanged();
  void accountLabelChanged();
  void backendBaseUrlChanged();
  void resourcesChanged();
  void verificationChanged();
  void verificationErrorChanged();

 public slots:
  void setState(const QString& value);
  void setEmail(const QString& value);
  void setAccountLabel(const QString& value);
  void setBackendBaseUrl(const QString& value);
  void setResources(const QVariant& value);
  void setVerification(const QVariant& value);
  void setVerificationError(const QVariant& value);

 private:
  std::unique_ptr<AuthModelState> state_;
};

struct SettingsModelState;
// The launcher settings as shown and edited on the settings page.
class SettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quint32 revision READ revision WRITE setRevision NOTIFY revisionChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(QString micMode READ micMode WRITE setMicMode NOTIFY micModeChanged)
  Q_PROPERTY(bool openMicConsentAccepted READ openMicConsentAccepted WRITE setOpenMicConsentAccepted NOTIFY
                 openMicConsentAcceptedChanged)
  Q_PROPERTY(QString micDevice READ micDevice WRITE setMicDevice NOTIFY micDeviceChanged)
  Q_PROPERTY(QString speakerDevice READ speakerDevice WRITE setSpeakerDevice NOTIFY speakerDeviceChanged)
  Q_PROPERTY(QString visionMode READ visionMode WRITE setVisionMode NOTIFY visionModeChanged)
  Q_PROPERTY(bool skipAllPermissions READ skipAllPermissions WRITE setSkipAllPermissions NOTIFY
                 skipAllPermissionsChanged)
  Q_PROPERTY(bool startOverlayOnOpen READ startOverlayOnOpen WRITE setStartOverlayOnOpen NOTIFY
                 startOverlayOnOpenChanged)
  Q_PROPERTY(QString physicsQuality READ physicsQuality WRITE setPhysicsQuality NOTIFY physicsQualityChanged)
  Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY appearanceChanged)
  Q_PROPERTY(QString screenLayout READ screenLayout WRITE setScreenLayout NOTIFY screenLayoutChanged)
  Q_PROPERTY(QString layoutByCharacterJson READ layoutByCharacterJson WRITE setLayoutByCharacterJson NOTIFY
                 layoutByCharacterJsonChanged)
  Q_PROPERTY(bool rememberLayoutPerCharacter READ rememberLayoutPerCharacter WRITE
                 setRememberLayoutPerCharacter NOTIFY rememberLayoutPerCharacterChanged)
  Q_PROPERTY(bool openWithSelectedLayout READ openWithSelectedLayout WRITE setOpenWithSelectedLayout NOTIFY
                 openWithSelectedLayoutChanged)
  Q_PROPERTY(bool showCharacterControls READ showCharacterControls WRITE setShowCharacterControls NOTIFY
                 showCharacterControlsChanged)
  Q_PROPERTY(double splitRatio READ splitRatio WRITE setSplitRatio NOTIFY splitRatioChanged)
  Q_PROPERTY(bool onboardingLayoutComplete READ onboardingLayoutComplete WRITE setOnboardingLayoutComplete
                 NOTIFY onboardingLayoutCompleteChanged)
  Q_PROPERTY(QVariant audioEndpoints READ audioEndpoints WRITE setAudioEndpoints NOTIFY audioEndpointsChanged)
  Q_PROPERTY(QVariant speechModel READ speechModel WRITE setSpeechModel NOTIFY speechModelChanged)

 public:
  explicit SettingsModel(QObject* parent = nullptr);
  ~SettingsModel() override;

  quint32 revision() const;
  QString language() const;
  QString micMode() const;
  bool openMicConsentAccepted() const;
  QString micDevice() const;
  QString speakerDevice() const;
  QString visionMode() const;
  bool skipAllPermissions() const;
  bool startOverlayOnOpen() const;
  QString physicsQuality() const;
  QString appearance() const;
  QString screenLayout() const;
  QString layoutByCharacterJson() const;
  bool rememberLayoutPerCharacter() const;
  bool openWithSelectedLayout() const;
  bool showCharacterControls() const;
  double splitRatio() const;
  bool onboardingLayoutComplete() const;
  QVariant audioEndpoints() const;
  QVariant speechModel() const;

 signals:
  void revisionChanged();
  void languageChanged();
  void micModeChanged();
  void openMicConsentAcceptedChanged();
  void micDeviceChanged();
  void speakerDeviceChanged();
  void visionModeChanged();
  void skipAllPermissionsChanged();
  void startOverlayOnOpenChanged();
  void physicsQualityChanged();
  void appearanceChanged();
  void screenLayoutChanged();
  void layoutByCharacterJsonChanged();
  void rememberLayoutPerCharacterChanged();
  void openWithSelectedLayoutChanged();
  void showCharacterControlsChanged();
  void splitRatioChanged();
  void onboardingLayoutCompleteChanged();
  void audioEndpointsChanged();
  void speechModelChanged();

 public slots:
  void setRevision(quint32 value);
  void setLanguage(const QString& value);
  void setMicMode(const QString& value);
  void setOpenMicConsentAccepted(bool value);
  void setMicDevice(const QString& value);
  void setSpeakerDevice(const QString& value);
  void setVisionMode(const QString& value);
  void setSkipAllPermissions(bool value);
  void setStartOverlayOnOpen(bool value);
  void setPhysicsQuality(const QString& value);
  void setAppearance(const QString& value);
  void setScreenLayout(const QString& value);
  void setLayoutByCharacterJson(const QString& value);
  void setRememberLayoutPerCharacter(bool value);
  void setOpenWithSelectedLayout(bool value);
  void setShowCharacterControls(bool value);
  void setSplitRatio(double value);
  void setOnboardingLayoutComplete(bool value);
  void setAudioEndpoints(const QVariant& value);
  void setSpeechModel(const QVariant& value);

 private:
  std::unique_ptr<SettingsModelState> state_;
};

struct CharactersModelState;
// The character list and the asset paths per character.
class CharactersModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(QVariant assets READ assets WRITE setAssets NOTIFY assetsChanged)

 public:
  explicit CharactersModel(QObject* parent = nullptr);
  ~CharactersModel() override;

  QVariant items() const;
  QVariant assets() const;

 signals:
  void itemsChanged();
  void assetsChanged();

 public slots:
  void setItems(const QVariant& value);
  void setAssets(const QVariant& value);

 private:
  std::unique_ptr<CharactersModelState> state_;
};

struct ShopModelState;
// The shop page.
class ShopModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool available READ available WRITE setAvailable NOTIFY availableChanged)
  Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(QVariant bundles READ bundles WRITE setBundles NOTIFY bundlesChanged)
  Q_PROPERTY(QVariant owned READ owned WRITE setOwned NOTIFY ownedChanged)
  Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY signedInChanged)
  Q_PROPERTY(QString warning READ warning WRITE setWarning NOTIFY warningChanged)

 public:
  explicit ShopModel(QObject* parent = nullptr);
  ~ShopModel() override;

  bool available() const;
  QVariant items() const;
  QVariant bundles() const;
  QVariant owned() const;
  bool signedIn() const;
  QString warning() const;

 signals:
  void availableChanged();
  void itemsChanged();
  void bundlesChanged();
  void ownedChanged();
  void signedInChanged();
  void warningChanged();

 public slots:
  void setAvailable(bool value);
  void setItems(const QVariant& value);
  void setBundles(const QVariant& value);
  void setOwned(const QVariant& value);
  void setSignedIn(bool value);
  void setWarning(const QString& value);

 private:
  std::unique_ptr<ShopModelState> state_;
};

struct RewardsModelState;
// The wish-spin and daily rewards.
class RewardsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loaded READ loaded WRITE setLoaded NOTIFY loadedChanged)
  Q_PROPERTY(QVariant wish READ wish WRITE setWish NOTIFY wishChanged)
  Q_PROPERTY(QVariant daily READ daily WRITE setDaily NOTIFY dailyChanged)

 public:
  explicit RewardsModel(QObject* parent = nullptr);
  ~RewardsModel() override;

  bool loaded() const;
  QVariant wish() const;
  QVariant daily() const;

 signals:
  void loadedChanged();
  void wishChanged();
  void dailyChanged();

 public slots:
  void setLoaded(bool value);
  void setWish(const QVariant& value);
  void setDaily(const QVariant& value);

 private:
  std::unique_ptr<RewardsModelState> state_;
};

struct ContentModelState;
// The required-files download.
class ContentModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(
      quint64 downloadedBytes READ downloadedBytes WRITE setDownloadedBytes NOTIFY downloadedBytesChanged)
  Q_PROPERTY(quint64 totalBytes READ totalBytes WRITE setTotalBytes NOTIFY totalBytesChanged)
  Q_PROPERTY(quint64 bytesPerSecond READ bytesPerSecond WRITE setBytesPerSecond NOTIFY bytesPerSecondChanged)
  Q_PROPERTY(quint64 etaSeconds READ etaSeconds WRITE setEtaSeconds NOTIFY etaSecondsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)

 public:
  explicit ContentModel(QObject* parent = nullptr);
  ~ContentModel() override;

  QString state() const;
  quint64 downloadedBytes() const;
  quint64 totalBytes() const;
  quint64 bytesPerSecond() const;
  quint64 etaSeconds() const;
  QString errorMessage() const;
  QString statusMessage() const;

 signals:
  void stateChanged();
  void downloadedBytesChanged();
  void totalBytesChanged();
  void bytesPerSecondChanged();
  void etaSecondsChanged();
  void errorMessageChanged();
  void statusMessageChanged();

 public slots:
  void setState(const QString& value);
  void setDownloadedBytes(quint64 value);
  void setTotalBytes(quint64 value);
  void setBytesPerSecond(quint64 value);
  void setEtaSeconds(quint64 value);
  void setErrorMessage(const QString& value);
  void setStatusMessage(const QString& value);

 private:
  std::unique_ptr<ContentModelState> state_;
};

struct AppUpdateModelState;
// The application update.
class AppUpdateModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(
      QString availableVersion READ availableVersion WRITE setAvailableVersion NOTIFY availableVersionChanged)
  Q_PROPERTY(
      quint64 downloadedBytes READ downloadedBytes WRITE setDownloadedBytes NOTIFY downloadedBytesChanged)
  Q_PROPERTY(quint64 totalBytes READ totalBytes WRITE setTotalBytes NOTIFY totalBytesChanged)
  Q_PROPERTY(quint64 bytesPerSecond READ bytesPerSecond WRITE setBytesPerSecond NOTIFY bytesPerSecondChanged)
  Q_PROPERTY(quint64 etaSeconds READ etaSeconds WRITE setEtaSeconds NOTIFY etaSecondsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)

 public:
  explicit AppUpdateModel(QObject* parent = nullptr);
  ~AppUpdateModel() override;

  QString state() const;
  QString availableVersion() const;
  quint64 downloadedBytes() const;
  quint64 totalBytes() const;
  quint64 bytesPerSecond() const;
  quint64 etaSeconds() const;
  QString errorMessage() const;
  QString statusMessage() const;

 signals:
  void stateChanged();
  void availableVersionChanged();
  void downloadedBytesChanged();
  void totalBytesChanged();
  void bytesPerSecondChanged();
  void etaSecondsChanged();
  void errorMessageChanged();
  void statusMessageChanged();

 public slots:
  void setState(const QString& value);
  void setAvailableVersion(const QString& value);
  void setDownloadedBytes(quint64 value);
  void setTotalBytes(quint64 value);
  void setBytesPerSecond(quint64 value);
  void setEtaSeconds(quint64 value);
  void setErrorMessage(const QString& value);
  void setStatusMessage(const QString& value);

 private:
  std::unique_ptr<AppUpdateModelState> state_;
};

struct RuntimeStatusModelState;
// The supervised runtime program.
class RuntimeStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY phaseChanged)
  Q_PROPERTY(QString transcript READ transcript WRITE setTranscript NOTIFY transcriptChanged)
  Q_PROPERTY(quint32 transcriptRevision READ transcriptRevision WRITE setTranscriptRevision NOTIFY
                 transcriptRevisionChanged)
  Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY captionChanged)
  Q_PROPERTY(QString computerTaskPhase READ computerTaskPhase WRITE setComputerTaskPhase NOTIFY
                 computerTaskPhaseChanged)
  Q_PROPERTY(bool voiceReady READ voiceReady WRITE setVoiceReady NOTIFY voiceReadyChanged)
  Q_PROPERTY(bool sessionActive READ sessionActive WRITE setSessionActive NOTIFY sessionActiveChanged)
  Q_PROPERTY(bool visionEnabled READ visionEnabled WRITE setVisionEnabled NOTIFY visionEnabledChanged)
  Q_PROPERTY(QString visionSource READ visionSource WRITE setVisionSource NOTIFY visionSourceChanged)

 public:
  explicit RuntimeStatusModel(QObject* parent = nullptr);
  ~RuntimeStatusModel() override;

  QString state() const;
  QString phase() const;
  QString transcript() const;
  quint32 transcriptRevision() const;
  QString caption() const;
  QString computerTaskPhase() const;
  bool voiceReady() const;
  bool sessionActive() const;
  bool visionEnabled() const;
  QString visionSource() const;

 signals:
  void stateChanged();
  void phaseChanged();
  void transcriptChanged();
  void transcriptRevisionChanged();
  void captionChanged();
  void computerTaskPhaseChanged();
  void voiceReadyChanged();
  void sessionActiveChanged();
  void visionEnabledChanged();
  void visionSourceChanged();

 public slots:
  void setState(const QString& value);
  void setPhase(const QString& value);
  void setTranscript(const QString& value);
  void setTranscriptRevision(quint32 value);
  void setCaption(const QString& value);
  void setComputerTaskPhase(const QString& value);
  void setVoiceReady(bool value);
  void setSessionActive(bool value);
  void setVisionEnabled(bool value);
  void setVisionSource(const QString& value);

 private:
  std::unique_ptr<RuntimeStatusModelState> state_;
};

struct TtsStatusModelState;
// Voice playback.
class TtsStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)

 public:
  explicit TtsStatusModel(QObject* parent = nullptr);
  ~TtsStatusModel() override;

  QString state() const;
  QString message() const;

 signals:
  void stateChanged();
  void messageChanged();

 public slots:
  void setState(const QString& value);
  void setMessage(const QString& value);

 private:
  std::unique_ptr<TtsStatusModelState> state_;
};

struct ChatModelState;
// The conversation: its history (a list once loaded; a map at first) and the last reply.
class ChatModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant history READ history WRITE setHistory NOTIFY historyChanged)
  Q_PROPERTY(QString answer READ answer WRITE setAnswer NOTIFY answerChanged)
  Q_PROPERTY(QString ttsUrl READ ttsUrl WRITE setTtsUrl NOTIFY ttsUrlChanged)

 public:
  explicit ChatModel(QObject* parent = nullptr);
  ~ChatModel() override;

  QVariant history() const;
  QString answer() const;
  QString ttsUrl() const;

 signals:
  void historyChanged();
  void answerChanged();
  void ttsUrlChanged();

 public slots:
  void setHistory(const QVariant& value);
  void setAnswer(const QString& value);
  void setTtsUrl(const QString& value);

 private:
  std::unique_ptr<ChatModelState> state_;
};

struct DiagnosticsModelState;
// The diagnostics page.
class DiagnosticsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool logsAvailable READ logsAvailable WRITE setLogsAvailable NOTIFY logsAvailableChanged)

 public:
  explicit DiagnosticsModel(QObject* parent = nullptr);
  ~DiagnosticsModel() override;

  bool logsAvailable() const;

 signals:
  void logsAvailableChanged();

 public slots:
  void setLogsAvailable(bool value);

 private:
  std::unique_ptr<DiagnosticsModelState> state_;
};

struct CharacterStateModelState;
// The state of the displayed character.
class CharacterStateModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString emotion READ emotion WRITE setEmotion NOTIFY emotionChanged)
  Q_PROPERTY(QString physicsQuality READ physicsQuality WRITE setPhysicsQuality NOTIFY physicsQualityChanged)
  Q_PROPERTY(double scale READ scale WRITE setScale NOTIFY scaleChanged)
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY visibleChanged)

 public:
  explicit CharacterStateModel(QObject* parent = nullptr);
  ~CharacterStateModel() override;

  QString emotion() const;
  QString physicsQuality() const;
  double scale() const;
  bool visible() const;

 signals:
  void emotionChanged();
  void physicsQualityChanged();
  void scaleChanged();
  void visibleChanged();

 public slots:
  void setEmotion(const QString& value);
  void setPhysicsQuality(const QString& value);
  void setScale(double value);
  void setVisible(bool value);

 private:
  std::unique_ptr<CharacterStateModelState> state_;
};

struct OverlayPlacementModelState;
// The overlay window placement.
class OverlayPlacementModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qint32 schemaVersion READ schemaVersion WRITE setSchemaVersion NOTIFY schemaVersionChanged)
  Q_PROPERTY(qint32 x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(qint32 y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(quint32 width READ width WRITE setWidth NOTIFY widthChanged)
  Q_PROPERTY(quint32 height READ height WRITE setHeight NOTIFY heightChanged)
  Q_PROPERTY(double characterScale READ characterScale WRITE setCharacterScale NOTIFY characterScaleChanged)
  Q_PROPERTY(QString screenName READ screenName WRITE setScreenName NOTIFY screenNameChanged)
  Q_PROPERTY(
      double devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY devicePixelRatioChanged)

 public:
  explicit OverlayPlacementModel(QObject* parent = nullptr);
  ~OverlayPlacementModel() override;

  qint32 schemaVersion() const;
  qint32 x() const;
  qint32 y() const;
  quint32 width() const;
  quint32 height() const;
  double characterScale() const;
  QString screenName() const;
  double devicePixelRatio() const;

 signals:
  void schemaVersionChanged();
  void xChanged();
  void yChanged();
  void widthChanged();
  void heightChanged();
  void characterScaleChanged();
  void screenNameChanged();
  void devicePixelRatioChanged();

 public slots:
  void setSchemaVersion(qint32 value);
  void setX(qint32 value);
  void setY(qint32 value);
  void setWidth(quint32 value);
  void setHeight(quint32 value);
  void setCharacterScale(double value);
  void setScreenName(const QString& value);
  void setDevicePixelRatio(double value);

 private:
  std::unique_ptr<OverlayPlacementModelState> state_;
};

}  // namespace nuvel::desktop
